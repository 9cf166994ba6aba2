# Two ways in for a fresh machine:
#   make demo   build the module and flthost (no tests: neither GoogleTest nor
#               clang needed) and run flthost on the bundled sample
#   make test   every test on every build: native, native-asan, native-tsan, win32,
#               and a short run of every fuzz target
#   make win32  sgiflt.dll and flthost.exe only, in build/win32/bin
#   make zip    the Windows zip for host authors, in build/win32-zip
SHELL := /bin/bash
CTEST := ctest --output-on-failure

.PHONY: all deps deps-demo deps-win32 test demo native win32 zip fuzz bench clean \
        test-native test-asan test-tsan test-win32 test-fuzz-smoke reliability-report

all: native

deps:
	@cmake/install-deps.sh test

deps-demo:
	@cmake/install-deps.sh demo

deps-win32:
	@cmake/install-deps.sh win32

build/%/build.ninja:
	cmake --preset $* >/dev/null

# build/native serves both: make demo configures it without the tests when
# nothing has configured it yet, and the test builds turn them on.
NATIVE_WITH_TESTS = grep -qx 'SGIFLT_TESTS:BOOL=ON' build/native/CMakeCache.txt 2>/dev/null && \
	test -f build/native/build.ninja || cmake --preset native >/dev/null

native: deps
	@$(NATIVE_WITH_TESTS)
	cmake --build --preset native

test-native:
	@$(NATIVE_WITH_TESTS)
	cmake --build --preset native
	ctest --preset native

test-asan: build/native-asan/build.ninja
	cmake --build --preset native-asan
	ctest --preset native-asan

test-tsan: build/native-tsan/build.ninja
	cmake --build --preset native-tsan
	ctest --preset native-tsan

# The product alone: the whole preset also builds every test program.
win32: deps-win32 build/win32/build.ninja
	cmake --build --preset win32 --target sgiflt flthost
	@echo "built: build/win32/bin/sgiflt.dll build/win32/bin/flthost.exe"

# The zip from a tree of its own without the tests: cpack builds every
# target of the tree it packs.
zip: deps-win32
	@test -f build/win32-zip/build.ninja || \
	  cmake --preset win32 -B build/win32-zip -DSGIFLT_TESTS=OFF >/dev/null
	cmake --build build/win32-zip
	@cd build/win32-zip && made=$$(cpack -G ZIP | sed -n 's/^CPack: - package: \(.*\) generated\.$$/\1/p') && \
	  test -n "$$made" && echo "made: build/win32-zip/$${made##*/}"

test-win32: build/win32/build.ninja
	cmake --build --preset win32
	ctest --preset win32

# Every fuzz target for FUZZ_SECONDS (default 10 min), all at once; findings
# land in build/native-fuzz/findings. The smoke run is the same for 20 s.
FUZZ_SECONDS ?= 600
FUZZ_SMOKE_SECONDS ?= 20
fuzz: build/native-fuzz/build.ninja
	cmake --build --preset native-fuzz
	fuzz/run.sh build/native-fuzz $(FUZZ_SECONDS)

test-fuzz-smoke: build/native-fuzz/build.ninja
	cmake --build --preset native-fuzz
	FUZZ_STATS=fuzz-stats-smoke fuzz/run.sh build/native-fuzz $(FUZZ_SMOKE_SECONDS)

# docs/performance.md (bench/run.sh, about 10 minutes): the row functions
# on both builds, flthost against the floor of each job and the peers, and
# the Windows build under Wine per file. BENCH=quick: the photo pictures
# only, into build/bench-quick.md, for a developer checking a change.
BENCH_JOBS ?= 8
bench: deps build/native-bench/build.ninja
	cmake --build --preset native-bench -j $(BENCH_JOBS)
	test -f build/win32-bench/build.ninja || \
	  cmake --preset win32 -B build/win32-bench -DSGIFLT_BENCH=ON -DSGIFLT_TESTS=OFF >/dev/null
	cmake --build build/win32-bench -j $(BENCH_JOBS) --target flthost sgiflt row_bench
	if [ "$(BENCH)" = quick ]; then \
	  BENCH=quick bench/run.sh build/native-bench build/win32-bench build/bench build/bench-quick.md; \
	else \
	  BENCH=full bench/run.sh build/native-bench build/win32-bench build/bench docs/performance.md docs/performance.tsv; \
	fi

# docs/reliability.md from the last fuzz run and the hardening tests.
reliability-report:
	fuzz/report.sh

# Each suite runs even when an earlier one failed; the summary says which.
SUITES := native asan tsan win32 fuzz-smoke
test: deps
	@mkdir -p build/logs; fail=""; \
	for t in $(SUITES); do \
	  echo "=== $$t ==="; \
	  set -o pipefail; $(MAKE) --no-print-directory test-$$t 2>&1 | tee build/logs/$$t.log || fail="$$fail $$t"; \
	done; \
	echo "=== summary ==="; \
	if [ -n "$$fail" ]; then echo "FAILED suites:$$fail"; else echo "all suites passed: $(SUITES)"; fi; \
	cmake/test-summary.sh $(foreach t,$(SUITES),build/logs/$(t).log); \
	[ -z "$$fail" ]

demo: deps-demo
	@test -f build/native/build.ninja || cmake --preset demo >/dev/null
	cmake --build --preset demo
	tools/flthost/demo.sh build/native/bin

clean:
	rm -rf build
