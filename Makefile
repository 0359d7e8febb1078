# make run   build, then start the server on http://127.0.0.1:8000 (SQLite)
# make test  build, then run every test
# make desktop  build, then start the desktop edition (vellumcrest-clinic) with its app window
# make bench build, generate a clinic, load the real server on it, write bench/results/latest.md
BUILD_DIR ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

.PHONY: setup configure build run desktop test clean format bench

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
