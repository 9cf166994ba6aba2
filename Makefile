# Two ways in for a fresh machine:
#   make demo   build and run flthost on the bundled sample
#   make test   every test on every build: native, native-asan, native-tsan, win32
SHELL := /bin/bash
CTEST := ctest --output-on-failure

.PHONY: all deps deps-demo test demo native fuzz bench clean \
        test-native test-asan test-tsan test-win32

all: native

deps:
	@cmake/install-deps.sh test

deps-demo:
	@cmake/install-deps.sh demo

build/%/build.ninja:
	cmake --preset $* >/dev/null

native: deps-demo build/native/build.ninja
	cmake --build --preset native

test-native: build/native/build.ninja
	cmake --build --preset native
	ctest --preset native

test-asan: build/native-asan/build.ninja
	cmake --build --preset native-asan
	ctest --preset native-asan

test-tsan: build/native-tsan/build.ninja
	cmake --build --preset native-tsan
	ctest --preset native-tsan

test-win32: build/win32/build.ninja
	cmake --build --preset win32
	ctest --preset win32

# Each suite runs even when an earlier one failed; the summary says which.
test: deps
	@fail=""; \
	for t in native asan tsan win32; do \
	  echo "=== $$t ==="; \
	  $(MAKE) --no-print-directory test-$$t || fail="$$fail $$t"; \
	done; \
	if [ -n "$$fail" ]; then echo "FAILED suites:$$fail"; exit 1; fi; \
	echo "all suites passed: native native-asan native-tsan win32"

demo: native
	tools/flthost/demo.sh build/native/bin

clean:
	rm -rf build
