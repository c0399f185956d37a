# Quick start: `make run` builds and starts the desktop app, `make test` builds and runs
# every test. Both install what is missing first (scripts/install-deps).
BUILD ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)
VARN_GUI ?= ON
CMAKE_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_MINUTES ?= 1
FUZZ_JOBS ?= 1

.PHONY: all deps configure build run test fuzz format tidy clean

all: build

deps:
	scripts/install-deps

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DVARN_GUI=$(VARN_GUI) $(CMAKE_FLAGS)

build: configure
	cmake --build $(BUILD) -j$(JOBS)

# Starts the desktop app; ARGS are handed to it (a patch to open, for instance). Without
# any display it runs under a virtual X server, which nobody sees: end it with Ctrl-C.
run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "No display (DISPLAY and WAYLAND_DISPLAY are unset): starting the app under xvfb-run."; \
	  echo "Nothing will show; press Ctrl-C to end it. scripts/screenshot takes a picture of it."; \
	  xvfb-run -a -s "-screen 0 1024x768x24" $(BUILD)/bin/varnpatch-gui $(ARGS); \
	else \
	  $(BUILD)/bin/varnpatch-gui $(ARGS); \
	fi

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# The fuzz targets under clang with libFuzzer and the sanitizers, each run for FUZZ_MINUTES
# minutes with FUZZ_JOBS workers; what they learn is merged into fuzz/corpus/, findings land
# in fuzz/findings/.
fuzz:
	VARN_GUI=OFF scripts/install-deps clang-14 libclang-rt-14-dev
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DVARN_FUZZ=ON -DVARN_TESTS=OFF -DVARN_GUI=OFF
	cmake --build $(FUZZ_BUILD) -j$(JOBS) --target fuzzers
	FUZZ_JOBS=$(FUZZ_JOBS) fuzz/run $(FUZZ_BUILD) $(FUZZ_MINUTES)

format: configure
	cmake --build $(BUILD) --target format

# The one clang-tidy profile (.clang-tidy), kept at zero warnings.
tidy: configure
	scripts/tidy $(BUILD)

clean:
	rm -rf $(BUILD) $(FUZZ_BUILD)
