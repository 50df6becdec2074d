# Thin wrapper around CMake: `make demo` and `make test` each install what is
# missing, configure, build, then run.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps build test demo sanitize fuzz clean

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

clean:
	rm -rf $(BUILD)
