# Drives CMake. `make demo` converts a generated sample product; `make test`
# builds and runs every test.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
JOBS ?= $(shell nproc)

.PHONY: all deps configure demo test test-sanitize bench clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

deps:
	@tools/ensure-deps

configure: deps
	@test -f $(BUILD)/CMakeCache.txt || cmake -S . -B $(BUILD) $(CMAKE_FLAGS)

demo: all
	@mkdir -p demo
	@$(BUILD)/make_product demo/sample.bin --seed 1
	@cd demo && printf 'sample.bin\ntable.txt\n0 0 0 0 0 0\n' | ../$(BUILD)/quelmark; echo "exit status $$?"
	@echo "--- first lines of demo/table.txt ($$(wc -l < demo/table.txt) lines, $$(wc -c < demo/table.txt) bytes):"
	@head -n 5 demo/table.txt

test: all
	ctest --test-dir $(BUILD) --output-on-failure

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE_BUILD ?= build-sanitize
SANITIZE_FLAGS = -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer
test-sanitize: deps
	@test -f $(SANITIZE_BUILD)/CMakeCache.txt || cmake -S . -B $(SANITIZE_BUILD) \
	    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
	    -DCMAKE_CXX_FLAGS="$(SANITIZE_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS="$(SANITIZE_FLAGS)"
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir $(SANITIZE_BUILD) --output-on-failure

bench: all
	$(BUILD)/quelmark_bench
	bench/whole_run.py $(BUILD)

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) demo
