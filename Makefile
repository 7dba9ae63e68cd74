# The two commands a newcomer needs are `make run` and `make test`; both
# install what is missing first.

SHELL := /bin/bash
JOBS  ?= $(shell nproc)
SUDO  := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian 12 packages the build, the tests, the benchmarks and the fuzzers need.
DEB_PACKAGES := \
	cmake ninja-build ccache g++ pkg-config \
	libgtest-dev libgmock-dev libbenchmark-dev \
	libfmt-dev nlohmann-json3-dev libssl-dev zlib1g-dev libicu-dev \
	clang libclang-rt-14-dev

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: deps build test tsan bench run fuzz format clean

deps:
	@missing=$$(dpkg-query -W -f='$${Package} $${Status}\n' $(DEB_PACKAGES) 2>/dev/null \
	  | awk '$$NF=="installed"{print $$1}' | sort | comm -13 - <(tr ' ' '\n' <<<"$(DEB_PACKAGES)" | grep . | sort)); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=ON

build/test/build.ninja:
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DQUORVANE_SANITIZE=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

build: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

build/tsan/build.ninja:
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DQUORVANE_TSAN=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g"

# The store's and base's tests under ThreadSanitizer; any report fails.
tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target base_test store_test
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  build/tsan/src/base/base_test --gtest_brief=1
	TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  build/tsan/src/store/store_test --gtest_brief=1

bench: build
	@set -e; for b in build/release/bench/*_bench; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b" $(BENCH_ARGS); done

# Fuzzes the line-protocol parser for FUZZ_SECONDS (default 60) with
# libFuzzer and ASan/UBSan under clang; not part of `make test`. New inputs
# collect in build/fuzz/corpus (seeds in fuzz/corpus), crashes in build/fuzz.
FUZZ_SECONDS ?= 60
fuzz: deps
	@set -e; rm -rf build/fuzz/obj; mkdir -p build/fuzz/obj build/fuzz/corpus; \
	flags="-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined \
	  -fno-sanitize-recover=all -fno-omit-frame-pointer -I."; \
	srcs="fuzz/lineprotocol_fuzz.cc src/base/error.cc src/base/strconv.cc \
	  $$(ls src/escape/*.cc src/models/*.cc | grep -v '_test\.cc$$')"; \
	echo "fuzz: compiling with clang++"; \
	printf '%s\n' $$srcs | xargs -P $(JOBS) -I{} sh -c \
	  'clang++ '"$$flags"' -c {} -o build/fuzz/obj/$$(echo {} | tr / _).o'; \
	clang++ $$flags build/fuzz/obj/*.o -lfmt -o build/fuzz/lineprotocol_fuzz; \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  build/fuzz/lineprotocol_fuzz -max_total_time=$(FUZZ_SECONDS) \
	  -max_len=8192 -timeout=10 -print_final_stats=1 \
	  -artifact_prefix=build/fuzz/ build/fuzz/corpus fuzz/corpus

run: build
	@if [ -x build/release/src/cmd/quorvane/quorvane ]; then \
	  mkdir -p data && exec build/release/src/cmd/quorvane/quorvane -data-dir data; \
	else \
	  echo "quorvane: the service's process entry is not built yet; libraries and tests are (make test)."; \
	fi

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build
