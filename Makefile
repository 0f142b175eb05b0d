# The project's commands. Every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup build run test build-asan build-tsan test-asan test-tsan bench clean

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

# The sanitizer passes build only what their tests need: no program, no benchmarks,
# no front end (its tests run in the plain pass), and under ThreadSanitizer none of
# the tests it skips. Line tables are enough debug information for their reports.
# Their libraries compile as unity units too: the plain pass still compiles every
# library source on its own, so a missing include shows there.
SAN_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DVR_WITH_BENCH=OFF -DVR_BUILD_PROGRAM=OFF -DVR_UNITY=all -DWEBM_SOURCE_DIR=$(CURDIR)/build/third_party/libwebm
# Labels whose tests each sanitizer pass leaves out. ThreadSanitizer runs only the tests
# that need no real server (libpulse's own locking is invisible to it).
ASAN_SKIP_LABELS = frontend
TSAN_SKIP_LABELS = pulse;browser;window;keyring;frontend

build-asan: setup
	@cmake -S . -B build-asan -G Ninja -DSANITIZE=address $(SAN_FLAGS) \
	  "-DVR_SKIP_LABELS=$(ASAN_SKIP_LABELS)" $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-asan -j $(JOBS)

build-tsan: setup
	@cmake -S . -B build-tsan -G Ninja -DSANITIZE=thread $(SAN_FLAGS) \
	  "-DVR_SKIP_LABELS=$(TSAN_SKIP_LABELS)" $(CMAKE_FLAGS) >/dev/null
	@cmake --build build-tsan -j $(JOBS)

# A second pass under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan: build-asan
	@bash scripts/run-tests.sh build-asan

# A third pass under ThreadSanitizer.
test-tsan: build-tsan
	@TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" bash scripts/run-tests.sh build-tsan

# The benchmarks build here only.
bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	@bash scripts/run-benchmarks.sh $(BUILD)

clean:
	rm -rf $(BUILD) build-asan build-tsan
