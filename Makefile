# Drives CMake. `make demo` converts a generated sample product; `make test`
# builds and runs every test.
BUILD ?= build
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=Release
JOBS ?= $(shell nproc)

.PHONY: all deps configure demo test bench clean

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

.PHONY: install package test-tools

# Installs quelmark and its manual page under PREFIX (default /usr/local).
install: all
	cmake --install $(BUILD) $(if $(PREFIX),--prefix $(PREFIX))

# The Debian package, in $(BUILD); tools/check-package installs and tries it.
package: all
	cd $(BUILD) && cpack -G DEB

# tools/convert-many end to end (GNU parallel and rsync are installed when
# missing and run as root; the test skips with a message without parallel).
test-tools: all
	tests/tools/convert_many_test.sh $(BUILD)

test: all
	ctest --test-dir $(BUILD) --output-on-failure

bench: all
	$(BUILD)/quelmark_bench
	bench/whole_run.py $(BUILD)

clean:
	rm -rf $(BUILD) demo
