# Thin wrapper over CMake. `make demo` runs the main job; `make test` builds
# and runs every test in a normal and in a sanitized build, and the tests of
# the code that threads share under ThreadSanitizer.
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?= -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
# Warnings are errors in our own builds (here and in scripts/fuzz and
# scripts/test-mips); `make WERROR=OFF` for a compiler we have not met.
WERROR ?= ON
export ZET_WERROR := $(WERROR)
override CMAKE_FLAGS += -DZET_WERROR=$(ZET_WERROR)

.PHONY: all setup build demo test test-normal test-asan test-tsan fuzz test-mips zetd-mipsel bench deb format clean

all: build

setup:
	@scripts/setup

build: setup
	@cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)

demo: build
	@build/bin/zetsim

test-normal: setup
	@cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
	@cmake --build build -j $(JOBS)
	@cd build && ctest --output-on-failure -j $(JOBS)

test-asan: setup
	@cmake -S . -B build-asan $(CMAKE_FLAGS) -DZET_SANITIZE=ON >/dev/null
	@cmake --build build-asan -j $(JOBS)
	@cd build-asan && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# The live host's threads (packets, timer, control) around the one processor
# lock, and the platform layer under them.
test-tsan: setup
	@cmake -S . -B build-tsan $(CMAKE_FLAGS) -DZET_TSAN=ON -DZET_BENCH=OFF >/dev/null
	@cmake --build build-tsan -j $(JOBS) --target test_live test_kernel
	@cd build-tsan && TSAN_OPTIONS=second_deadlock_stack=1 ctest --output-on-failure -j $(JOBS) -R '^(live|kernel)$$'

fuzz: setup
	@scripts/fuzz

test-mips: setup
	@JOBS=$(JOBS) scripts/test-mips

# zetd and zetctl for a 32-bit little-endian MIPS router, static and
# stripped, to copy as they are: build-mips/router/.
zetd-mipsel: setup
	@JOBS=$(JOBS) scripts/build-mipsel zetd zetctl
	@mkdir -p build-mips/router
	@for p in zetd zetctl; do mipsel-linux-gnu-strip -o build-mips/router/$$p build-mips/bin/$$p; done
	@ls -l build-mips/router

# Each part under a banner, its time, and at the end "all passed" or the
# parts that failed (which do not stop the others).
test:
	@scripts/test-parts $(MAKE) test-normal test-asan test-tsan fuzz test-mips

bench: build
	@for b in build/bin/bench_*; do $$b; done

# A Debian package of zetsim, zetd and zetctl with zetd's systemd unit:
# build-deb/zet_VERSION_ARCH.deb.
deb: setup
	@cmake -S . -B build-deb $(CMAKE_FLAGS) -DCMAKE_INSTALL_PREFIX=/usr -DZET_BENCH=OFF >/dev/null
	@cmake --build build-deb -j $(JOBS)
	@cd build-deb && cpack -G DEB

format:
	@clang-format -i $$(git ls-files '*.cpp' '*.h')

clean:
	@rm -rf build build-asan build-tsan build-fuzz build-mips build-deb
