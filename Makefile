# The two commands a newcomer needs are `make run` and `make test`; both
# install what is missing first.

SHELL := /bin/bash
JOBS  ?= $(shell nproc)
SUDO  := $(shell [ "$$(id -u)" = 0 ] || echo sudo)

# Debian 12 packages the build, the tests, the benchmarks and the fuzzers need.
DEB_PACKAGES := \
	cmake ninja-build ccache g++ pkg-config \
	libgtest-dev libgmock-dev libbenchmark-dev \
	libfmt-dev nlohmann-json3-dev libsimdjson-dev libssl-dev zlib1g-dev libdeflate-dev libzstd-dev libicu-dev \
	libre2-dev bison libboost1.81-dev libcurl4-openssl-dev libcrypt-dev \
	libabsl-dev libpugixml-dev tzdata uap-core \
	clang libclang-rt-14-dev lld \
	wrk curl zstd iproute2 nginx-light apache2 python3-prometheus-client \
	redis-server mosquitto rsyslog nodejs node-ws fstrm-bin libglib2.0-0 \
	protobuf-compiler protobuf-compiler-grpc libgrpc++-dev libprotobuf-dev libsnappy-dev prometheus \
	librdkafka-dev librabbitmq-dev libnats-dev rabbitmq-server nats-server \
	libpq-dev postgresql-15 libmongoc-dev chromium fonts-wqy-zenhei \
	python3-botocore \
	dnsmasq-base prometheus-node-exporter \
	python3-grpcio

# Peers from npm the tests run against, a folder each under test/peers/,
# pinned by its lock file; tests find them through QUORVANE_SOURCE_DIR.
# web/ is the console's front end: its packages let the test build check
# that the committed src/web/dist is what web/ builds.
NPM_PEERS := $(wildcard test/peers/*/package-lock.json web/package-lock.json)

export CCACHE_BASEDIR := $(CURDIR)
export CCACHE_NOHASHDIR := true

CMAKE_COMMON := -G Ninja -DCMAKE_EXPORT_COMPILE_COMMANDS=ON

.PHONY: deps build test tsan bench bench-e2e bench-console web run fuzz format clean

deps:
	@missing=$$(dpkg-query -W -f='$${Package} $${Status}\n' $(DEB_PACKAGES) 2>/dev/null \
	  | awk '$$NF=="installed"{print $$1}' | sort | comm -13 - <(tr ' ' '\n' <<<"$(DEB_PACKAGES)" | grep . | sort)); \
	if [ -n "$$missing" ]; then \
	  echo "installing:" $$missing; \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get update -q && \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $$missing; \
	fi
	@if [ -n "$(NPM_PEERS)" ] && ! command -v npm >/dev/null; then \
	  $(SUDO) env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends npm; \
	fi
	@if [ ! -x test/peers/syslog-ng/root/usr/bin/loggen ]; then \
	  cd test/peers/syslog-ng && rm -rf root ./*.deb && \
	  { apt-get download -q syslog-ng-core 2>/dev/null || \
	    { $(SUDO) apt-get update -q && apt-get download -q syslog-ng-core; }; } && \
	  dpkg -x syslog-ng-core_*.deb root && rm syslog-ng-core_*.deb; \
	fi
	@for lock in $(NPM_PEERS); do d=$$(dirname $$lock); \
	  [ $$d/node_modules/.package-lock.json -nt $$lock ] || \
	  (cd $$d && npm ci --no-audit --no-fund --loglevel=error) || exit 1; \
	done

build/release/build.ninja:
	cmake -S . -B build/release $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Release \
	  -DQUORVANE_TESTS=OFF -DQUORVANE_BENCH=ON

# The benchmarks build in the test tree too, so a change that breaks one
# fails `make test` rather than `make run`.
build/test/build.ninja:
	cmake -S . -B build/test $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DQUORVANE_SANITIZE=ON -DQUORVANE_BENCH=ON \
	  -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

build: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS)

test: deps build/test/build.ninja
	cmake --build build/test -j $(JOBS)
	cd build/test && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

build/tsan/build.ninja:
	cmake -S . -B build/tsan $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DQUORVANE_TSAN=ON -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1"

# The tests of the packages that run threads of their own, under
# ThreadSanitizer; any report fails. The binaries run side by side, $(JOBS)
# at a time, each from its build folder as ctest would; a package's log is
# printed when it fails. A package whose whole run is too long for CI runs
# only the tests that exercise its threads: TSAN_FILTER_<package> is its
# gtest filter (default: every test).
TSAN_PACKAGES := base store engine source cluster worker
TSAN_TIMEOUT  ?= 900
# The store's crash tests kill forked children against a fixed time budget
# and check durability, not threads (the ASan tree runs them); its two
# 10,000-record audit tests are one thread's fsyncs.
TSAN_FILTER_store ?= -CrashTest.*:AuditTest.RingKeepsTheNewest10000InPlace:ApplyTest.AuditRingAppendsReplacesAndWraps
# Debian's grpc++ and abseil are not built with ThreadSanitizer, so it cannot
# see their own locking (abseil's mutex deadlock graph reads as a race); the
# gRPC receivers' tests (OTLP and Vector) run in the ASan tree. The Kafka
# consumer's tests crash inside the ThreadSanitizer runtime when Debian's
# librdkafka starts its mock cluster; they too run in the ASan tree.
TSAN_FILTER_source ?= -OtelGrpcTest.*:OtelGrpcBindTest.*:VectorPushTest.*:VectorTokenTest.*:KafkaSourceTest.*

tsan: deps build/tsan/build.ninja
	cmake --build build/tsan -j $(JOBS) --target $(TSAN_PACKAGES:%=quorvane_%_test)
	@printf '%s\n' $(foreach p,$(TSAN_PACKAGES),'$(p)=$(or $(TSAN_FILTER_$(p)),*)') | \
	  xargs -P $(JOBS) -I{} bash -c ' \
	    pkg=$${1%%=*}; filter=$${1#*=}; dir=build/tsan/src/$$pkg; start=$$SECONDS; \
	    if (cd $$dir && TZ=UTC TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	        timeout $(TSAN_TIMEOUT) ./quorvane_$${pkg}_test --gtest_brief=1 \
	        --gtest_filter="$$filter") >$$dir/tsan.log 2>&1; then \
	      echo "tsan $$pkg: passed in $$((SECONDS - start))s"; \
	    else \
	      cat $$dir/tsan.log; echo "tsan $$pkg: FAILED (log: $$dir/tsan.log)"; exit 255; \
	    fi' _ {}

bench: build
	@set -e; export QUORVANE_SOURCE_DIR=$(CURDIR); for b in build/release/bench/*_bench; do \
	  [ -x "$$b" ] || continue; echo "== $$b"; "$$b" $(BENCH_ARGS); done

# The whole service under load: wrk pushes 100-event batches over 16
# connections while the engine delivers to a loopback gateway sink
# (bench/e2e/run.sh tells the settings, e.g. DURATION=60).
bench-e2e: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target quorvane \
	  quorvane_gateway_sink quorvane_sync_latency
	bench/e2e/run.sh build/release

# The console's main script served by the release program against Debian's
# nginx serving the same dist/ with gzip_static, both with gzip accepted
# (bench/console/run.sh).
bench-console: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target quorvane
	bench/console/run.sh build/release

# Rebuilds the console's dist/ from web/ after a change there; commit both.
web: deps
	cd web && node build.mjs

# Runs every fuzz target (fuzz/<name>_fuzz.cc; FUZZ_TARGETS picks some) for
# FUZZ_SECONDS (default 60) each with libFuzzer and ASan/UBSan under clang,
# from its seeds (fuzz/corpus/<name>) and kept findings
# (fuzz/regressions/<name>). New inputs collect in build/fuzz/corpus/<name>,
# findings in build/fuzz/findings/<name>. Not part of `make test`, which
# replays the seeds and the findings.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?= $(patsubst fuzz/%_fuzz.cc,%,$(wildcard fuzz/*_fuzz.cc))
FUZZ_ARGS    ?=

build/fuzz/build.ninja:
	cmake -S . -B build/fuzz $(CMAKE_COMMON) -DCMAKE_BUILD_TYPE=Debug \
	  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
	  -DQUORVANE_FUZZ=ON -DQUORVANE_TESTS=OFF

fuzz: deps build/fuzz/build.ninja
	cmake --build build/fuzz -j $(JOBS) --target fuzzers
	@failed=""; for t in $(FUZZ_TARGETS); do \
	  mkdir -p build/fuzz/corpus/$$t build/fuzz/findings/$$t; \
	  dirs="build/fuzz/corpus/$$t"; \
	  for d in fuzz/corpus/$$t fuzz/regressions/$$t; do \
	    [ -d $$d ] && dirs="$$dirs $$d"; done; \
	  dict=""; [ -f fuzz/$${t}_fuzz.dict ] && dict=-dict=fuzz/$${t}_fuzz.dict; \
	  echo "== fuzz $$t for $(FUZZ_SECONDS)s"; \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	    build/fuzz/fuzz/$${t}_fuzz -max_total_time=$(FUZZ_SECONDS) \
	    -max_len=8192 -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 \
	    -artifact_prefix=build/fuzz/findings/$$t/ $$dict $(FUZZ_ARGS) $$dirs \
	    || failed="$$failed $$t"; \
	done; \
	if [ -n "$$failed" ]; then \
	  echo "fuzz: findings in$$failed (inputs in build/fuzz/findings/)"; \
	  exit 1; \
	fi

# The service on $(DATA_DIR) (git-ignored), server role with a local worker,
# management on 127.0.0.1:8080 and ingest on 127.0.0.1:8081; RUN_ARGS adds
# options. Ctrl-C stops it cleanly. tools/run.sh explains the password.
DATA_DIR ?= data
RUN_ARGS ?=

run: deps build/release/build.ninja
	cmake --build build/release -j $(JOBS) --target quorvane
	@exec tools/run.sh build/release/src/cmd/quorvane/quorvane $(DATA_DIR) $(RUN_ARGS)

format:
	git ls-files '*.cc' '*.h' | xargs clang-format -i

clean:
	rm -rf build
