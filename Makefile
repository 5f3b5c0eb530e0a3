# The two commands of a fresh machine: `make run` and `make test`.
BUILD_DIR ?= build
TEST_DIR  ?= build-debug
HOST_DIR  ?= build-host
JOBS      ?= $(shell nproc)
# Seconds of new fuzzing after the tests; 0 only replays the corpus.
FUZZ_SECONDS ?= 0

.PHONY: run test fuzz bench build clean

# The host alone, optimised (no tests, no benchmarks), started headless on the
# default data folder and ports.
run:
	@bash scripts/install-deps.sh run
	@cmake -S . -B $(HOST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTOV_TESTS=OFF -DKESTOV_BENCH=OFF >/dev/null
	@cmake --build $(HOST_DIR) -j $(JOBS) --target kestov-host
	@exec $(HOST_DIR)/kestov-host $(ARGS)

# Debug build with AddressSanitizer and UBSan, the fuzz corpus replayed, then
# every test. `make test FUZZ_SECONDS=60` also fuzzes for a minute.
test:
	@bash scripts/install-deps.sh test
	@cmake -S . -B $(TEST_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTOV_SANITIZE=ON >/dev/null
	@cmake --build $(TEST_DIR) -j $(JOBS)
	@bash fuzz/run.sh 0 > fuzz.log 2>&1 || { tail -n 40 fuzz.log; echo "fuzz: corpus replay FAILED (fuzz.log)"; exit 1; }
	@echo "fuzz: corpus replayed"
	@if [ "$(FUZZ_SECONDS)" != "0" ]; then $(MAKE) --no-print-directory fuzz FUZZ_SECONDS=$(FUZZ_SECONDS); fi
	@cd $(TEST_DIR) && ctest --output-on-failure -j $(JOBS)

# The scan-text fuzzer for FUZZ_SECONDS (60 when not given).
fuzz:
	@bash scripts/install-deps.sh test
	@echo "fuzz: the scan-text fuzzer for $(if $(filter 0,$(FUZZ_SECONDS)),60,$(FUZZ_SECONDS)) s (log in fuzz.log)"
	@bash fuzz/run.sh $(if $(filter 0,$(FUZZ_SECONDS)),60,$(FUZZ_SECONDS)) > fuzz.log 2>&1 || { tail -n 40 fuzz.log; echo "fuzz: FAILED"; exit 1; }
	@grep -E "stat::number_of_executed_units" fuzz.log | sed 's/^/fuzz: /' || true

# Optimised build of the host and the benchmarks.
build:
	@bash scripts/install-deps.sh bench
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTOV_TESTS=OFF >/dev/null
	@cmake --build $(BUILD_DIR) -j $(JOBS)

bench: build
	@for b in $(BUILD_DIR)/bench/*_bench; do echo "== $$(basename $$b)"; $$b || exit 1; done
	@for s in bench/*_bench.sh; do echo "== $$(basename $$s)"; bash $$s $(BUILD_DIR) || exit 1; done

clean:
	rm -rf $(BUILD_DIR) $(TEST_DIR) $(HOST_DIR) build-fuzz
