# Entry points: make run, make test, make bench, make fuzz.
JOBS    ?= $(shell nproc)
BUILD   ?= build
ASAN    ?= build-asan
RELEASE ?= build-release
FUZZDIR ?= build-fuzz
TSAN    ?= build-tsan
# The threaded modules: the transaction log's tasks, the watchdog's two threads, tlsserver's
# connection threads.
TSAN_TESTS ?= server_TransLog_test server_Watchdog_test TLS_ServerTool_test
FUZZ_SECONDS ?= 20
FUZZ_TARGETS ?=
FUZZ_CORPUS  ?= $(HOME)/.cache/kelvor-fuzz

.PHONY: all deps build test test-asan test-tsan test-package package run bench fuzz clean

all: build

deps:
	@scripts/install-deps.sh

$(BUILD)/CMakeCache.txt:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)
	$(MAKE) test-package
	$(MAKE) test-asan
	$(MAKE) fuzz FUZZ_SECONDS=5

test-asan: deps
	cmake -S . -B $(ASAN) -DCMAKE_BUILD_TYPE=Debug -DKELVOR_SANITIZE=ON
	cmake --build $(ASAN) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN) --output-on-failure -j $(JOBS)

# The Debian package of the four programs, in $(BUILD)/package/, from the build the tests use
# (nothing is compiled twice).
package: build
	cmake --build $(BUILD) --target package

# Installs that package into a scratch root and runs the installed programs.
test-package: package
	scripts/package-test.sh $(BUILD)

# ThreadSanitizer build of the threaded modules' tests only (Debug, like the ASan pass).
test-tsan: deps
	cmake -S . -B $(TSAN) -DCMAKE_BUILD_TYPE=Debug -DKELVOR_TSAN=ON
	cmake --build $(TSAN) -j $(JOBS) --target $(TSAN_TESTS) tlsserver
	TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
	  ctest --test-dir $(TSAN) --output-on-failure -j $(JOBS) -R '^($(shell echo $(TSAN_TESTS) | tr ' ' '|'))$$'

run: build
	scripts/demo.sh $(BUILD)

# Benchmarks build with the programs' own build type: the figures are theirs.
bench: deps
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVOR_BENCH=ON -DKELVOR_TESTS=OFF
	cmake --build $(RELEASE) -j $(JOBS)
	mkdir -p $(BUILD)
	scripts/bench.sh $(RELEASE) $(BUILD)/bench-summary.tsv

fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZDIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DKELVOR_FUZZ=ON -DKELVOR_TESTS=OFF
	cmake --build $(FUZZDIR) -j $(JOBS) --target fuzzers
	KELVOR_FUZZ_CORPUS=$(FUZZ_CORPUS) scripts/fuzz.sh $(FUZZDIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD) $(ASAN) $(RELEASE) $(FUZZDIR) $(TSAN) demo
