# The two commands of a fresh machine: `make run` and `make test`.
BUILD_DIR ?= build
TEST_DIR  ?= build-debug
JOBS      ?= $(shell nproc)

.PHONY: deps build run test bench clean

deps:
	@bash scripts/install-deps.sh

# Optimised build of the host and the benchmarks.
build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTOV_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the host headless on the default data folder and ports.
run: build
	@if [ -x $(BUILD_DIR)/kestov-host ]; then exec $(BUILD_DIR)/kestov-host $(ARGS); \
	else echo "The host program is not built yet: only the core library exists in this version."; fi

# Debug build with AddressSanitizer and UBSan, then every test.
test: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTOV_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$(basename $$b)"; $$b || exit 1; done
	@for s in bench/*_bench.sh; do echo "== $$(basename $$s)"; bash $$s $(BUILD_DIR) || exit 1; done

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR)
