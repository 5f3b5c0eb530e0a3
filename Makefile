# The two commands of a fresh machine: `make run` and `make test`.
BUILD_DIR ?= build
TEST_DIR  ?= build-debug
JOBS      ?= $(shell nproc)

.PHONY: deps build run test bench fuzz clean

FUZZ_SECONDS ?= 300

deps:
	@bash scripts/install-deps.sh

# Optimised build of the host and the benchmarks.
build: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTOV_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

# Starts the host headless on the default data folder and ports.
run: build
	@exec $(BUILD_DIR)/kestov-host $(ARGS)

# Debug build with AddressSanitizer and UBSan, then every test.
test: deps
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTOV_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@echo "fuzz: the scan-text fuzzer for 60 s (log in fuzz.log)"
	@bash fuzz/run.sh 60 > fuzz.log 2>&1 || { tail -n 60 fuzz.log; echo "fuzz: FAILED"; exit 1; }
	@grep -E "stat::number_of_executed_units" fuzz.log | sed 's/^/fuzz: /' || true
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# The scan-text fuzzer for FUZZ_SECONDS (clang's libFuzzer with the sanitizers).
fuzz: deps
	@bash fuzz/run.sh $(FUZZ_SECONDS)

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$(basename $$b)"; $$b || exit 1; done
	@for s in bench/*_bench.sh; do echo "== $$(basename $$s)"; bash $$s $(BUILD_DIR) || exit 1; done

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) build-fuzz
