# Thin wrapper around CMake: `make demo` and `make test` each install what is
# missing, configure, build, then run. `make sanitize` runs the whole suite
# again under AddressSanitizer and UndefinedBehaviorSanitizer with assertions
# on; `make fuzz` replays every fuzz corpus and fuzzes each target for a
# bounded time, assertions on as well.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_SECONDS ?= 30

# The interpreter keeps memory to the end of the process by design; only its
# own blocks are suppressed (see tests/lsan.supp), and the sanitizer records
# just the allocator's direct caller so a suppression can never hide a block
# the project allocated.
SANITIZER_ENV = ASAN_OPTIONS=detect_leaks=1:malloc_context_size=2:abort_on_error=0:strict_string_checks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

.PHONY: all deps build test demo sanitize fuzz package clean

all: build

deps:
	sh scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The store under var/db, the sample configuration, a few address checks and
# the configuration shown by the example script module.
demo: build
	sh scripts/demo $(BUILD)

# The Debian package, built by CPack into $(BUILD).
package: build
	cd $(BUILD) && cpack

sanitize: deps
	cmake -S . -B build-sanitize -DTOLVANE_SANITIZE=ON -DTOLVANE_ASSERT=ON -DTOLVANE_BENCH=OFF
	$(SANITIZER_ENV) cmake --build build-sanitize -j $(JOBS)
	cd build-sanitize && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS)

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz -DTOLVANE_FUZZ=ON -DTOLVANE_ASSERT=ON -DBUILD_TESTING=OFF -DTOLVANE_BENCH=OFF
	cmake --build build-fuzz -j $(JOBS)
	FUZZ_SECONDS=$(FUZZ_SECONDS) bash scripts/fuzz-run build-fuzz

clean:
	rm -rf $(BUILD) build-sanitize build-fuzz
