# The project's commands. Every target installs what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: setup setup-clang build run try test build-asan build-tsan test-asan test-tsan bench screenshots build-fuzz fuzz clean

setup:
	@bash scripts/setup.sh

build: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Builds only the program and the front end it embeds, then starts it. Tests and
# benchmarks build in `make test` and `make bench`.
run: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@if [ -f frontend/package.json ]; then echo "build: the front end (npm run build into frontend/dist)"; \
	  cmake --build $(BUILD) -j $(JOBS) --target frontend_dist; fi
	@echo "build: the program (C++; the first build takes several minutes)"
	@cmake --build $(BUILD) -j $(JOBS) --target velmoranth-recorder
	@$(BUILD)/bin/velmoranth-recorder

# The window against the stand-in service and browser (scripts/try.sh): builds the
# program, the fake service and the fake browser, then starts them with private
# folders, keyring and (without a desktop sound server) sound server, and removes all
# of it when the window closes.
try: setup
	@cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) >/dev/null
	@if [ -f frontend/package.json ]; then echo "build: the front end (npm run build into frontend/dist)"; \
	  cmake --build $(BUILD) -j $(JOBS) --target frontend_dist; fi
	@echo "build: the program, the fake service and the fake browser (C++; the first build takes several minutes)"
	@cmake --build $(BUILD) -j $(JOBS) --target velmoranth-recorder dev-fake-service fake-browser
	@bash scripts/try.sh $(BUILD)

test: build
	@bash scripts/run-tests.sh $(BUILD)

# The AddressSanitizer pass compiles with clang, in about two thirds of the time GCC
# takes with the same sanitizers (and clang's UndefinedBehaviorSanitizer checks
# float-to-integer overflow too); the plain pass keeps GCC, so the code builds with
# both. The ThreadSanitizer pass keeps GCC too: clang links its runtime statically,
# and its operator new then clashes with the heap-counting tests' own. The sanitizer
# passes build only what their tests need: no program, no benchmarks, no front end
# (its tests run in the plain pass), and under ThreadSanitizer none of the tests it
# skips. Line tables are enough debug information for their reports, and each test
# binary runs as one process (a sanitized process is slow to start). Their libraries
# compile as unity units too: the plain pass still compiles every library source on
# its own, so a missing include shows there.
SAN_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
  -DVR_TEST_PER_BINARY=ON -DVR_WITH_BENCH=OFF -DVR_BUILD_PROGRAM=OFF -DVR_UNITY=all -DWEBM_SOURCE_DIR=$(CURDIR)/build/third_party/libwebm
# Labels whose tests each sanitizer pass leaves out. ThreadSanitizer runs only the tests
# that need no real server (libpulse's own locking is invisible to it).
ASAN_SKIP_LABELS = frontend;acceptance
TSAN_SKIP_LABELS = pulse;browser;window;keyring;frontend;acceptance

setup-clang:
	@bash scripts/setup.sh clang

build-asan: setup-clang
	@cmake -S . -B build-asan -G Ninja -DSANITIZE=address $(SAN_FLAGS) \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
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

# The README's screenshots (docs/screenshots), taken by the first-run acceptance test.
screenshots: build
	@bash scripts/readme-screenshots.sh $(BUILD)

# Opt-in: the fuzz targets with clang's libFuzzer (ASan and UBSan on), each run once over
# its corpus in tests/fuzz/corpus/NAME and then for FUZZ_SECONDS more; new inputs go to
# build-fuzz/new-corpus and a failing input to build-fuzz/, never into the repository.
# The targets: the credentials file, and the updater's manifest, signature file and
# package archive.
FUZZ_SECONDS ?= 20
FUZZ_TARGETS = credentials update_manifest update_signature update_archive
build-fuzz: setup-clang
	@cmake -S . -B build-fuzz -G Ninja -DVR_FUZZ=ON -DVR_WITH_BENCH=OFF -DCMAKE_BUILD_TYPE=Release \
	  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
	  -DWEBM_SOURCE_DIR=$(CURDIR)/build/third_party/libwebm $(CMAKE_FLAGS) >/dev/null
	@echo "build: the fuzz targets (build-fuzz)"
	@cmake --build build-fuzz -j $(JOBS) --target $(addsuffix _fuzz,$(FUZZ_TARGETS))

fuzz: build-fuzz
	@for t in $(FUZZ_TARGETS); do \
	  mkdir -p build-fuzz/new-corpus/$$t && \
	  build-fuzz/fuzz/$${t}_fuzz -artifact_prefix=build-fuzz/ -runs=0 tests/fuzz/corpus/$$t && \
	  build-fuzz/fuzz/$${t}_fuzz -artifact_prefix=build-fuzz/ -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 \
	    build-fuzz/new-corpus/$$t tests/fuzz/corpus/$$t || exit 1; \
	done

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
