# The human entry points. `make test` and `make demo` are the README's two commands.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
BUILD ?= build
ASAN_BUILD ?= build-asan
FUZZ_BUILD ?= build-fuzz
RELEASE_BUILD ?= build-release
FUZZ_SECONDS ?= 600
SMOKE_SECONDS ?= 5

.PHONY: all deps build test test-fast asan fuzz-build fuzz fuzz-smoke release bench demo install \
        r-install clean format

# The project's own builds turn warnings into errors; a user's plain cmake build does not.
OWN_CHECKS := -DRMX_WERROR=ON

all: build

deps:
	@scripts/setup-deps

build: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(OWN_CHECKS) >/dev/null
	cmake --build $(BUILD) -j $(JOBS)

test-fast: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

asan: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DRMX_SANITIZE=ON -DRMX_BENCH=OFF \
	    $(OWN_CHECKS) >/dev/null
	cmake --build $(ASAN_BUILD) -j $(JOBS)

fuzz-build: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	    -DRMX_FUZZ=ON -DRMX_TESTS=OFF -DRMX_BENCH=OFF $(OWN_CHECKS) >/dev/null
	cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Runs every fuzz target briefly so that none of them rots.
fuzz-smoke: fuzz-build
	@scripts/run-fuzzers $(FUZZ_BUILD) $(SMOKE_SECONDS)

fuzz: fuzz-build
	@scripts/run-fuzzers $(FUZZ_BUILD) $(FUZZ_SECONDS)

# What a user builds: Release without tests or benchmarks (the library and the tool), then
# installed into a temporary prefix with the downstream example built against it both ways.
# ccache, when present, makes the second run of this a matter of seconds.
release: deps
	cmake -S . -B $(RELEASE_BUILD) -DCMAKE_BUILD_TYPE=Release -DRMX_TESTS=OFF -DRMX_BENCH=OFF \
	    $(OWN_CHECKS) $(if $(shell command -v ccache),-DCMAKE_C_COMPILER_LAUNCHER=ccache \
	    -DCMAKE_CXX_COMPILER_LAUNCHER=ccache) >/dev/null
	CCACHE_BASEDIR=$(CURDIR) cmake --build $(RELEASE_BUILD) -j $(JOBS)
	bash tests/install.sh $(RELEASE_BUILD) .

# Plain build and tests, the fuzzers briefly, a user's Release build, then the whole suite
# again under AddressSanitizer + UndefinedBehaviorSanitizer; the last line is ctest's summary.
test: test-fast fuzz-smoke release asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD)/bench_*; do [ -x "$$b" ] && { echo "== $$b"; "$$b"; }; done; true

# Installs and builds only what the demo runs (the library and the tool), not the tests,
# benchmarks or fuzzers; the build's output goes to a log, shown only when it fails.
demo:
	@scripts/setup-deps --demo
	@mkdir -p $(BUILD)
	@echo "building ramix (log: $(BUILD)/demo-build.log)"
	@{ cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo && \
	   cmake --build $(BUILD) -j $(JOBS) --target ramix_tool; } >$(BUILD)/demo-build.log 2>&1 || \
	   { tail -n 40 $(BUILD)/demo-build.log; echo "make demo: the build failed; see $(BUILD)/demo-build.log"; exit 1; }
	@scripts/demo $(BUILD)

install: build
	cmake --install $(BUILD)

# RcppRamix into the user's own R library (`make demo` puts it in $(BUILD)/Rlib instead).
r-install:
	scripts/r-prepare $(BUILD)/r-install-stage
	R CMD INSTALL $(BUILD)/r-install-stage/RcppRamix

format:
	clang-format -i $$(git ls-files '*.cpp' '*.h' '*.c')

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) $(RELEASE_BUILD)
