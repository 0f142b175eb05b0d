# The project's commands. Every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build run test test-asan test-tsan bench screenshots clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Builds everything (the front end included) and starts the program.
run: build
	@$(BUILD)/bin/velmoranth-recorder

test: build
	@bash scripts/run-tests.sh $(BUILD)

# A second pass under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: setup
	@cmake -S . -B build-asan -G Ninja -DSANITIZE=address -DCMAKE_BUILD_TYPE=Debug -DVR_WITH_BENCH=OFF \
	  -DWEBM_SOURCE_DIR=$(CURDIR)/build/third_party/libwebm >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@bash scripts/run-tests.sh build-asan -LE 'frontend|acceptance'

# A third pass under ThreadSanitizer, over the tests that need no real server
# (libpulse's own locking is invisible to TSan).
test-tsan: setup
	@cmake -S . -B build-tsan -G Ninja -DSANITIZE=thread -DCMAKE_BUILD_TYPE=Debug -DVR_WITH_BENCH=OFF \
	  -DWEBM_SOURCE_DIR=$(CURDIR)/build/third_party/libwebm >/dev/null
	@cmake --build build-tsan -j $(JOBS)
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir build-tsan --output-on-failure -j $(JOBS) -LE 'pulse|browser|window|keyring|frontend|acceptance'

bench: build
	@bash scripts/run-benchmarks.sh $(BUILD)

# The README's screenshots (docs/screenshots), taken by the first-run acceptance test.
screenshots: build
	@bash scripts/readme-screenshots.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan
