# SPDX-License-Identifier: MIT
# The front door: make, make test, make test-sanitize, make test-tsan, make demo, make bench.
# Each build folder comes from its preset in CMakePresets.json and is configured again when
# CMAKE_FLAGS change. A Debian package a step needs and lacks is installed when run as root, or
# named otherwise (scripts/install-deps); CHECK_DEPS=no leaves that out.
BUILD       ?= build
ASAN_BUILD  ?= build-asan
TSAN_BUILD  ?= build-tsan
JOBS        ?= $(shell nproc)
CMAKE_FLAGS ?=
CHECK_DEPS  ?= yes

DEPS      = $(if $(filter yes,$(CHECK_DEPS)),@scripts/install-deps,@:)
CONFIGURE = @scripts/configure
CTEST     = ctest --output-on-failure --no-tests=error -j $(JOBS)

export UBSAN_OPTIONS ?= halt_on_error=1:print_stacktrace=1
export ASAN_OPTIONS  ?= detect_leaks=1:abort_on_error=0
# A report ends the program; tests/tsan.supp holds the reports judged false, each with its why.
TSAN_SUPP = $(CURDIR)/tests/tsan.supp
export TSAN_OPTIONS  ?= halt_on_error=1:second_deadlock_stack=1:suppressions=$(TSAN_SUPP)

# GCC's ThreadSanitizer places its shadow memory for at most 28 bits of mmap randomisation: on a
# kernel set to more (vm.mmap_rnd_bits) its programs die at start with "unexpected memory
# mapping". There the TSan build, whose test discovery runs the test programs, and its tests run
# with address randomisation off for their whole process tree.
TSAN_RUN ?= $(shell [ "$$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 0)" -gt 28 ] && \
              echo setarch "$$(uname -m)" -R)

.PHONY: all build test test-sanitize test-tsan demo bench install fuzz clean

all: build

build:
	$(DEPS) build
	$(CONFIGURE) $(BUILD) dev $(CMAKE_FLAGS)
	@cmake --build $(BUILD) -j $(JOBS)

test:
	$(DEPS) test
	$(CONFIGURE) --need tests $(BUILD) dev $(CMAKE_FLAGS)
	@cmake --build $(BUILD) -j $(JOBS)
	$(CTEST) --test-dir $(BUILD)

test-sanitize:
	$(DEPS) test
	$(CONFIGURE) --need tests $(ASAN_BUILD) asan $(CMAKE_FLAGS)
	@cmake --build $(ASAN_BUILD) -j $(JOBS)
	$(CTEST) --test-dir $(ASAN_BUILD)

# Every test but the install ones, which build and install a copy and run no threads of ours:
# the unit tests of the platform, the directory, the samples and the tool, and the real
# programs in sessions.
test-tsan:
	$(DEPS) test
	$(CONFIGURE) --need tests $(TSAN_BUILD) tsan $(CMAKE_FLAGS)
	@$(TSAN_RUN) cmake --build $(TSAN_BUILD) -j $(JOBS)
	$(TSAN_RUN) $(CTEST) --test-dir $(TSAN_BUILD) -LE '^install$$'

demo: build
	@sh tool/demo.sh $(BUILD)/bin

bench:
	$(DEPS) bench
	$(CONFIGURE) --need bench $(BUILD) dev $(CMAKE_FLAGS)
	@cmake --build $(BUILD) --target bench

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TSAN_BUILD)

# make install PREFIX=DIR: programs, library, headers, CMake and pkg-config packages, manual pages.
PREFIX ?= /usr/local
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# make fuzz [FUZZ_SECONDS=60]: builds the libFuzzer targets with clang in build-fuzz/ and runs
# each for FUZZ_SECONDS.
FUZZ_SECONDS ?= 60
fuzz:
	$(DEPS) fuzz
	@FUZZ_BUILD=build-fuzz FUZZ_SECONDS=$(FUZZ_SECONDS) sh fuzz/run.sh
