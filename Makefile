# Quick start: `make run` builds and starts the desktop app, `make test` builds and runs
# every test. Both install what is missing first (scripts/install-deps).
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_MINUTES ?= 1

.PHONY: all deps configure build run test fuzz format clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# Until the desktop app is built, this shows the command line's help.
run: build
	$(BUILD)/bin/varnpatch --help

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The fuzz targets under clang with libFuzzer and the sanitizers, each run for FUZZ_MINUTES
# minutes; what they learn is merged into fuzz/corpus/, findings land in fuzz/findings/.
fuzz:
	VARN_GUI=OFF scripts/install-deps clang-14 libclang-rt-14-dev
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVARN_FUZZ=ON -DVARN_TESTS=OFF -DVARN_GUI=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzzers
	fuzz/run $(FUZZ_BUILD) $(FUZZ_MINUTES)

format: configure
	cmake --build $(BUILD) --target format

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
