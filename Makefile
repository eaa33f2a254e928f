# Drives CMake through the presets of CMakePresets.json. `make demo` converts
# a generated sample product and draws it; `make test` builds and runs every
# test; `make lint` checks the layout, clang-tidy's checks and the shell
# scripts.
PRESET ?= release
BUILD ?= build
CMAKE_FLAGS ?=
JOBS ?= $(shell nproc)

# No "Entering directory" lines from the makes CMake runs.
MAKEFLAGS += --no-print-directory

# WARNINGS_AS_ERRORS=ON (.ci/run sets it in its environment) makes every
# compiler warning fail the builds this Makefile configures; a developer's
# build keeps them as warnings.
WARNINGS_AS_ERRORS ?= OFF
warning_flags = $(if $(filter ON,$(WARNINGS_AS_ERRORS)),-DCMAKE_COMPILE_WARNING_AS_ERROR=ON)

.PHONY: all deps configure lint demo test test-sanitize fuzz-smoke bench clean

all: configure
	cmake --build $(BUILD) -j $(JOBS)

# The Debian packages a target needs, installed when missing (as root):
# `make demo` those of the build and the demo, `make lint` those of the build
# and the lint, and every other target everything (tools/ensure-deps). A
# target's value holds for the targets it depends on (configure, deps).
DEPS_FOR ?= test
demo: DEPS_FOR = demo
lint: DEPS_FOR = lint
test: DEPS_FOR = test
deps:
	@tools/ensure-deps $(DEPS_FOR)

# configure_build PRESET FOLDER FLAGS: configures FOLDER from PRESET plus
# FLAGS, afresh when they differ from those of its last configure.
quote = '$(subst ','\'',$(1))'
define configure_build
	@args=$(call quote,--preset $(1) -B $(2) $(3)); \
	if [ ! -f $(2)/CMakeCache.txt ] || [ "$$(cat $(2)/make-configure.args 2>/dev/null)" != "$$args" ]; then \
	    fresh=; [ -f $(2)/CMakeCache.txt ] && fresh=--fresh; \
	    echo "cmake -S . $$args $$fresh"; \
	    cmake -S . --preset $(1) -B $(2) $(3) $$fresh && printf '%s\n' "$$args" > $(2)/make-configure.args; \
	fi
endef

configure: deps
	$(call configure_build,$(PRESET),$(BUILD),$(strip $(CMAKE_FLAGS) $(warning_flags)))

# The layout (.clang-format), clang-tidy's checks (.clang-tidy) over the
# configured build's compile database, two files at a time (LINT_JOBS), and
# shellcheck over every shell script: tools/lint. Needs no build.
LINT_JOBS ?= 2
lint: configure
	LINT_JOBS=$(LINT_JOBS) tools/lint $(BUILD)

# Builds just the programs the demo runs, so the first run is quick.
demo: configure
	cmake --build $(BUILD) -j $(JOBS) --target quelmark make_product
	@mkdir -p demo
	@$(BUILD)/make_product demo/sample.bin --seed 1
	@cd demo && printf 'sample.bin\ntable.txt\n0 0 0 0 0 0\n' | ../$(BUILD)/quelmark; echo "exit status $$?"
	@echo "--- first lines of demo/table.txt ($$(wc -l < demo/table.txt) lines, $$(wc -c < demo/table.txt) bytes):"
	@head -n 5 demo/table.txt
	@echo "--- the points, drawn by quelmark-plot:"
	@$(BUILD)/quelmark-plot demo/table.txt -o demo/table.svg

.PHONY: install package test-tools

# Installs quelmark, quelmark-batch, quelmark-plot and their manual pages
# under PREFIX (default /usr/local), stripped.
install: all
	cmake --install $(BUILD) --strip $(if $(PREFIX),--prefix $(PREFIX))

# The Debian package, in $(BUILD); tools/check-package checks, installs and
# tries it.
package: all
	cd $(BUILD) && cpack -G DEB

# The tests of the shell tools alone (part of `make test`): quelmark-plot,
# make_product, and quelmark-batch on this machine, over a real sshd and on a
# real single-node Slurm, both started on 127.0.0.1 by the tests (as root;
# tools/ensure-deps installs the packages, and a test skips with a message
# when one cannot be had).
test-tools: all
	ctest --test-dir $(BUILD) --output-on-failure -L tools

# Every test: the unit and end-to-end GoogleTest suites and the tools' tests.
test: all
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# The whole suite under AddressSanitizer and UndefinedBehaviorSanitizer.
SANITIZE_BUILD ?= build-sanitize
test-sanitize: deps
	$(call configure_build,sanitize,$(SANITIZE_BUILD),$(warning_flags))
	cmake --build $(SANITIZE_BUILD) -j $(JOBS)
	ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	    ctest --test-dir $(SANITIZE_BUILD) --output-on-failure -j $(JOBS)

# Every libFuzzer harness of fuzz/ for FUZZ_SECONDS each, from its seed corpus.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGETS = params options fixed_edit product batch_formats
fuzz-smoke: deps
	$(call configure_build,fuzz,$(FUZZ_BUILD),$(warning_flags))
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
