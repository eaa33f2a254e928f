# Drives CMake. `make demo` converts a generated sample product; `make test`
# builds and runs every test.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
JOBS ?= $(shell nproc)

.PHONY: all deps configure demo test test-sanitize fuzz-smoke bench clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@tools/ensure-deps

configure: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

# Builds just the program and the sample maker, so the first run is quick.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target quelmark make_product
	@mkdir -p demo
	@$(BUILD)/make_product demo/sample.bin --seed 1
	@cd demo && printf 'sample.bin\ntable.txt\n0 0 0 0 0 0\n' | ../$(BUILD)/quelmark; echo "exit status $$?"
	@echo "--- first lines of demo/table.txt ($$(wc -l < demo/table.txt) lines, $$(wc -c < demo/table.txt) bytes):"
	@head -n 5 demo/table.txt

.PHONY: install package test-tools

# Installs quelmark, quelmark-batch and their manual pages under PREFIX
# (default /usr/local).
install: all
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# The Debian package, in $(BUILD); tools/check-package installs and tries it.
package: all
	cd $(BUILD) && cpack -G DEB

# tools/quelmark-batch end to end: on this machine, over a real sshd and on a
# real single-node Slurm, both started on 127.0.0.1 by the tests (as root;
# tools/ensure-deps installs the packages, and a test skips with a message
# when one cannot be had).
test-tools: all
	tests/tools/quelmark_batch_test.sh $(BUILD)
	tests/tools/quelmark_batch_ssh_test.sh $(BUILD)
	tests/tools/quelmark_batch_slurm_test.sh $(BUILD)

# Every test: the GoogleTest suite, then the batch tool end to end.
test: all
	ctest --test-dir $(BUILD) --output-on-failure
	$(MAKE) --no-print-directory test-tools

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
test-sanitize: deps
	@test -f $(SANITIZE_BUILD)/CMakeCache.txt || cmake -S . -B $(SANITIZE_BUILD) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	    -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)"
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SANITIZE_BUILD) --output-on-failure

# Every libFuzzer harness of fuzz/ for FUZZ_SECONDS each, from its seed corpus.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = params options fixed_edit product
fuzz-smoke: deps
	@test -f $(FUZZ_BUILD)/CMakeCache.txt || cmake -S . -B $(FUZZ_BUILD) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ -DQUELMARK_FUZZ=ON
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS:%=%_fuzz)
	@set -e; for t in $(FUZZ_TARGETS); do \
	    mkdir -p $(FUZZ_BUILD)/corpus/$$t; \
	    dict=""; [ -f fuzz/$$t.dict ] && dict="-dict=fuzz/$$t.dict"; \
	    echo "== $${t}_fuzz for $(FUZZ_SECONDS) s"; \
	    log=$(FUZZ_BUILD)/$$t.log; \
	    $(FUZZ_BUILD)/$${t}_fuzz $$dict -max_total_time=$(FUZZ_SECONDS) -timeout=20 -print_final_stats=1 -artifact_prefix=$(FUZZ_BUILD)/ \
	        $(FUZZ_BUILD)/corpus/$$t fuzz/corpus/$$t > $$log 2>&1 || { tail -n 40 $$log; exit 1; }; \
	    grep -E '^stat::(number_of_executed_units|new_units_added)' $$log; \
	done

bench: all
	$(BUILD)/quelmark_bench
	bench/whole_run.py $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) $(FUZZ_BUILD) demo
