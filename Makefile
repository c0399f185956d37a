# Quick start: `make run` builds and starts the desktop app, `make test` builds and runs
# every test. Both install what is missing first (scripts/install-deps).
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test format clean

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

format: configure
	cmake --build $(BUILD) --target format

clean:
	rm -rf $(BUILD)
