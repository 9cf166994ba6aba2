#!/bin/bash
# Adds up CTest's closing lines from the suite logs given:
# prints "total: P passed, F failed" (and the per-suite lines before it).
passed=0 failed=0
for log in "$@"; do
  line=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  [ -n "$line" ] || continue
  f=$(sed -E 's/.*passed, ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$line")
  n=$(sed -E 's/.*failed out of ([0-9]+).*/\1/' <<<"$line")
  printf '%-28s %s\n' "$(basename "$log" .log):" "$line"
  passed=$((passed + n - f)) failed=$((failed + f))
done
echo "total: $passed passed, $failed failed"
