# Entry points: `make run` and `make test` (both install dependencies first).
JOBS ?= $(shell nproc)
# Most tests spend their time waiting on sockets, timers and the programs they
# start, so a few more run at once than there are cores (on 2 cores, 6 at once
# took the suite from 3m30s to 3m; 8 at once stretched the desktop test, which
# runs all the while, to 3m35s).
TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 4 )))
# The long tests time network faults and soak the machine, and under the
# sanitizers every program runs several times slower: two more than cores.
CAREFUL_TEST_JOBS ?= $(shell echo $$(( $(JOBS) + 2 )))
BUILD ?= build
CMAKE_FLAGS ?=

.PHONY: deps configure build test test-long test-sanitize test-tsan test-under-load run format bench bench-build fuzz clean

deps:
	scripts/install-deps

# CMake runs only for a build folder it has not configured, or with other
# CMAKE_FLAGS than last time; after that the build itself runs it again when
# a CMakeLists.txt changes.
CONFIGURED = $(BUILD)/.configured-with
configure: deps
	@if [ ! -f $(BUILD)/build.ninja ] || [ "$$(cat $(CONFIGURED) 2>/dev/null)" != '$(CMAKE_FLAGS)' ]; then \
	  echo cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS); \
	  cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS) && printf '%s\n' '$(CMAKE_FLAGS)' >$(CONFIGURED); \
	fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Every test runs once. The long tests (soaks, minutes of network faults) run in test-long.
# A run fails, naming them, when processes it started outlive it, or when it
# left files behind or changed the caller's home (scripts/test-survivors). The
# tests' own home, $(BUILD)/test-home (see CMakeLists.txt), starts empty.
SURVIVORS = $(CURDIR)/scripts/test-survivors
test: build
	rm -rf $(BUILD)/test-home
	cd $(BUILD) && $(SURVIVORS) ctest --output-on-failure -LE long -j $(TEST_JOBS) $(CTEST_FLAGS)

test-long: build
	rm -rf $(BUILD)/test-home
	cd $(BUILD) && $(SURVIVORS) ctest --output-on-failure -L long -j $(CAREFUL_TEST_JOBS) $(CTEST_FLAGS)

# The whole suite RUNS times on all cores, then PINNED_RUNS times on two
# (taskset -c 0,1, JOBS=2), beside a CPU and disk load of the machine's size;
# reports each run's failures (scripts/test-under-load).
RUNS ?= 5
PINNED_RUNS ?= 5
test-under-load:
	BUILD=$(BUILD) scripts/test-under-load $(RUNS) $(PINNED_RUNS)

test-sanitize:
	$(MAKE) test BUILD=build-asan CMAKE_FLAGS="-DNIMBRA_SANITIZE=asan -DNIMBRA_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug" \
	  TEST_JOBS=$(CAREFUL_TEST_JOBS)

test-tsan:
	scripts/test-tsan

# The client service in the foreground from the install folder the build lays
# out ($(BUILD)/install), after the installer's one-time step (and, where no
# CUPS scheduler answers, the machine's own cupsd started for the run).
# PRINT_SERVER is the print server's host (reached on port 9164); without it
# the repository's loopback print-server fixture serves.
PRINT_SERVER ?=
run: build
	scripts/run-client $(BUILD) $(PRINT_SERVER)

# The benchmarks are not part of the default build; this builds and runs them.
bench-build: build
	cmake --build $(BUILD) -j $(JOBS) --target benchmarks

bench: bench-build
	@for b in $(BUILD)/bench/*_bench; do echo "== $$b"; $$b; done

fuzz:
	scripts/run-fuzzers $(FUZZ_SECONDS)

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf build build-asan build-tsan build-fuzz
