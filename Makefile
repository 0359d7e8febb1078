# make run   build, then start the server on http://127.0.0.1:8000 (SQLite)
# make test  build, then run every test
# make desktop  build, then start the desktop edition (vellumcrest-clinic) with its app window
# make bench build, generate a clinic, load the real server on it, write bench/results/latest.md
# make check-asan  AddressSanitizer and UndefinedBehaviorSanitizer (clang): unit tests, the SQLite
#                  API suite and the fuzz corpus replay, in build-asan/ (part of make test)
# make check-tsan  ThreadSanitizer over the concurrency tests, in build-tsan/ (run by hand)
# make fuzz        libFuzzer on every fuzz target for FUZZ_SECONDS each, keeping new corpus entries
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: setup configure build run desktop test clean format bench check-asan check-tsan fuzz

setup:
	@bash scripts/setup.sh

configure: setup
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	@$(BUILD_DIR)/bin/vellumcrest-server --host 127.0.0.1 --port 8000

desktop: build
	@$(BUILD_DIR)/bin/vellumcrest-clinic

test: build
	@cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# The sanitized builds compile only the targets they run, at -O1 with line
# tables (enough for a report's stack), without precompiled headers.
SAN_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON \
  "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -gline-tables-only" -DCMAKE_CXX_COMPILER=clang++
ASAN_DIR ?= $(BUILD_DIR)-asan
TSAN_DIR ?= $(BUILD_DIR)-tsan
FUZZ_TARGETS = $(patsubst fuzz/%_fuzz.cpp,%,$(wildcard fuzz/*_fuzz.cpp))
export ASAN_OPTIONS ?= detect_leaks=1:abort_on_error=1:strict_string_checks=1
export UBSAN_OPTIONS ?= print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS ?= halt_on_error=1:second_deadlock_stack=1:suppressions=$(CURDIR)/tests/tsan.supp

check-asan: setup
	@cmake -S . -B $(ASAN_DIR) $(SAN_FLAGS) -DVC_SANITIZE=address,undefined -DVC_FUZZ=ON >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS) --target unit_tests api_tests $(addprefix fuzz_,$(FUZZ_TARGETS))
	@cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) -L '^(unit|sqlite|fuzz)$$'

# The tests where requests, threads or deliveries race.
TSAN_FILTER ?= *Concurren*:*AtOnce*:*Racing*:*Race*:*ManyThreads*:Transport*:WorkPool*:Settings*
check-tsan: setup
	@cmake -S . -B $(TSAN_DIR) $(SAN_FLAGS) -DVC_SANITIZE=thread >/dev/null
	@cmake --build $(TSAN_DIR) -j $(JOBS) --target unit_tests api_tests
	@$(TSAN_DIR)/bin/unit_tests --gtest_filter='$(TSAN_FILTER)'
	@$(TSAN_DIR)/bin/api_tests --gtest_filter='$(TSAN_FILTER)'

# Each target runs FUZZ_SECONDS from its corpus folder; the inputs that reach
# new code are merged into the folder, crashes are written to fuzz/findings/.
FUZZ_SECONDS ?= 60
fuzz: setup
	@cmake -S . -B $(ASAN_DIR) $(SAN_FLAGS) -DVC_SANITIZE=address,undefined -DVC_FUZZ=ON >/dev/null
	@cmake --build $(ASAN_DIR) -j $(JOBS) --target $(addprefix fuzz_,$(FUZZ_TARGETS))
	@mkdir -p fuzz/findings
	@for t in $(FUZZ_TARGETS); do \
	  echo "fuzz: $$t for $(FUZZ_SECONDS)s"; \
	  rm -rf $(ASAN_DIR)/fuzz-new/$$t && mkdir -p $(ASAN_DIR)/fuzz-new/$$t && \
	  $(ASAN_DIR)/bin/fuzz_$$t -max_total_time=$(FUZZ_SECONDS) -max_len=8192 -timeout=10 \
	    -rss_limit_mb=2048 -artifact_prefix=fuzz/findings/$$t- -print_final_stats=1 \
	    $(ASAN_DIR)/fuzz-new/$$t fuzz/corpus/$$t || exit 1; \
	  $(ASAN_DIR)/bin/fuzz_$$t -merge=1 fuzz/corpus/$$t $(ASAN_DIR)/fuzz-new/$$t 2>&1 | tail -1; \
	done

format:
	@find app server launcher tests bench -name '*.cpp' -o -name '*.h' | xargs clang-format -i

clean:
	@rm -rf $(BUILD_DIR)

# The load run on a freshly generated clinic (BENCH_SCALE: tiny, clinic, group).
BENCH_SCALE ?= clinic
BENCH_SEED ?= 20260810
BENCH_DATA ?= $(BUILD_DIR)/bench-$(BENCH_SCALE)
bench: build
	@rm -rf $(BENCH_DATA)
	@$(BUILD_DIR)/bin/bench_generate --scale $(BENCH_SCALE) --seed $(BENCH_SEED) --out $(BENCH_DATA)
	@$(BUILD_DIR)/bin/bench_load --data $(BENCH_DATA) --server $(BUILD_DIR)/bin/vellumcrest-server \
	  --report bench/results/latest.md
