#!/bin/sh
# Counts the Windows file calls that sgiflt.dll itself makes while a
# command runs under Wine: the relay log names every call into KERNEL32
# with its return address, and only the addresses inside the module (where
# the loader put it) are counted; the host's own reads and writes are not.
#   bench/win32_calls.sh DLL -- COMMAND...   (prints "FUNCTION COUNT" lines)
# WINEPREFIX and the other Wine settings come from the environment. The
# relay log slows the run about tenfold: counts only, never times.
set -eu
dll=$1
shift 2
name=$(basename "$dll")
size=$(i686-w64-mingw32-objdump -p "$dll" | awk '$1 == "SizeOfImage" { print $2 }')
WINEDEBUG=+relay,+loaddll "$@" 2>&1 > /dev/null | awk -v name="$name" -v size="$size" '
  function hex(s,   i, c, v) {
    v = 0
    s = tolower(s)
    for (i = 1; i <= length(s); i++) {
      c = index("0123456789abcdef", substr(s, i, 1))
      if (c == 0) break
      v = v * 16 + c - 1
    }
    return v
  }
  BEGIN {
    split("ReadFile WriteFile SetFilePointer SetFilePointerEx SetEndOfFile GetFileSizeEx GetFileSize GetFileType CreateFileA CloseHandle CreateFileMappingA CreateFileMappingW MapViewOfFile MapViewOfFileEx UnmapViewOfFile", list, " ")
    for (i in list) { wanted[list[i]] = 1; count[list[i]] = 0 }
    base = -1
    limit = hex(size)
  }
  /trace:loaddll:/ && index(tolower($0), tolower(name)) {
    for (i = 1; i <= NF; i++) if ($i == "at") base = hex($(i + 1))
    next
  }
  base >= 0 && /:Call KERNEL32\./ {
    f = $0
    sub(/.*:Call KERNEL32\./, "", f)
    sub(/\(.*/, "", f)
    if (!(f in wanted)) next
    r = $0
    sub(/.* ret=/, "", r)
    a = hex(r)
    if (a >= base && a < base + limit) count[f]++
  }
  END {
    if (base < 0) { print "win32_calls.sh: the module was never loaded" > "/dev/stderr"; exit 1 }
    for (i = 1; i in list; i++) print list[i], count[list[i]]
  }'
