# Every test source and test of the project, included from the top-level
# CMakeLists.txt when BUILD_TESTING is on (after the programs they test are
# defined). tests/ mirrors the source folders.
find_package(GTest REQUIRED)
include(GoogleTest)

add_library(quelmark_test_support STATIC
  tests/support/help_entries.cpp
  tests/support/run_ends.cpp
  tests/support/run_program.cpp
)
target_link_libraries(quelmark_test_support PUBLIC quelmark_core quelmark_sample GTest::gtest)
target_compile_definitions(quelmark_test_support PUBLIC
  QUELMARK_EXE="$<TARGET_FILE:quelmark>" QUELMARK_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  QUELMARK_FAULT_SHIM="$<TARGET_FILE:quelmark_fault_shim>"
  QUELMARK_DYNAMIC_EXE="$<TARGET_FILE:quelmark_dynamic>"
  QUELMARK_BATCH_EXE="$<TARGET_FILE:quelmark-batch>"
  QUELMARK_PLOT_EXE="${PROJECT_BINARY_DIR}/quelmark-plot")

# The same program linked dynamically, for the runs with injected faults: a
# static program ignores the preload library.
add_executable(quelmark_dynamic main.cpp)
target_link_libraries(quelmark_dynamic PRIVATE quelmark_core)
# A preload library that makes chosen system calls fail, for the end-to-end
# tests of faults; built without sanitizers, as it runs inside the program,
# and without fortify, whose inline wrappers of read and open would stand
# beside its own ("SHELL:" keeps CMake from dropping the -U as a repeat of
# the hardening's).
add_library(quelmark_fault_shim SHARED tests/support/shim/fault_shim.cpp)
target_compile_options(quelmark_fault_shim PRIVATE -fno-sanitize=all "SHELL:-U_FORTIFY_SOURCE")
target_link_libraries(quelmark_fault_shim PRIVATE ${CMAKE_DL_LIBS})

# Tests of one part of the code, in process.
add_executable(quelmark_unit_tests
  tests/conversion/fields_test.cpp
  tests/conversion/product_file_test.cpp

  tests/textio/file_name_test.cpp
  tests/textio/fixed_edit_test.cpp
  tests/textio/number_rules_test.cpp
  tests/textio/params_test.cpp

  tests/runctl/help_texts_test.cpp
  tests/runctl/messages_test.cpp
  tests/runctl/run_options_test.cpp
)
# Tests that run the built quelmark as a child process.
add_executable(quelmark_e2e_tests
  tests/conversion/driver_e2e_test.cpp
  tests/conversion/product_faults_e2e_test.cpp
  tests/conversion/prompt_e2e_test.cpp

  tests/textio/interrupted_e2e_test.cpp
  tests/textio/params_e2e_test.cpp
  tests/textio/point_table_e2e_test.cpp
  tests/textio/terminal_e2e_test.cpp
  tests/textio/units_e2e_test.cpp

  tests/runctl/faults_e2e_test.cpp
  tests/runctl/help_pages_e2e_test.cpp
  tests/runctl/report_e2e_test.cpp
  tests/runctl/startup_e2e_test.cpp
  tests/runctl/usage_e2e_test.cpp
)
foreach(suite unit e2e)
  target_link_libraries(quelmark_${suite}_tests PRIVATE quelmark_test_support GTest::gtest_main)
endforeach()
add_dependencies(quelmark_e2e_tests quelmark quelmark_dynamic quelmark_fault_shim quelmark-batch)
gtest_discover_tests(quelmark_unit_tests PROPERTIES LABELS unit)
gtest_discover_tests(quelmark_e2e_tests PROPERTIES LABELS end-to-end)

# --- The batch tool ----------------------------------------------------------

# The table tests of the batch library and of the front end's parts, in
# process.
add_executable(quelmark_batch_unit_tests
  tests/batch/clash_test.cpp
  tests/batch/environment_test.cpp
  tests/batch/group_test.cpp
  tests/batch/hosts_test.cpp
  tests/batch/listing_test.cpp
  tests/batch/model_test.cpp
  tests/batch/options_test.cpp
  tests/batch/parallel_test.cpp
  tests/batch/previous_test.cpp
  tests/batch/record_test.cpp
  tests/batch/signals_test.cpp
  tests/batch/slurm_test.cpp
  tests/batch/state_test.cpp
  tests/batch/status_test.cpp
  tests/batch/system_test.cpp
  tests/batch/update_test.cpp
)
target_link_libraries(quelmark_batch_unit_tests PRIVATE quelmark_batch_front GTest::gtest_main)
gtest_discover_tests(quelmark_batch_unit_tests PROPERTIES LABELS unit)

# The job runner end to end, as a child process.
add_executable(quelmark_batch_e2e_tests
  tests/batch/runner_e2e_test.cpp
)
target_link_libraries(quelmark_batch_e2e_tests PRIVATE quelmark_batch quelmark_test_support GTest::gtest_main)
target_compile_definitions(quelmark_batch_e2e_tests PRIVATE
  QUELMARK_BATCH_JOB_EXE="$<TARGET_FILE:quelmark-batch-job>")
add_dependencies(quelmark_batch_e2e_tests quelmark quelmark-batch-job)
gtest_discover_tests(quelmark_batch_e2e_tests PROPERTIES LABELS end-to-end)

# The built quelmark-batch end to end, with the built job runner and
# quelmark.
add_executable(quelmark_batch_front_e2e_tests
  tests/batch/front_e2e_test.cpp
)
target_link_libraries(quelmark_batch_front_e2e_tests PRIVATE quelmark_test_support quelmark_batch GTest::gtest_main)
target_compile_definitions(quelmark_batch_front_e2e_tests PRIVATE
  QUELMARK_BATCH_EXE="$<TARGET_FILE:quelmark-batch>"
  QUELMARK_BATCH_RUNNER_EXE="$<TARGET_FILE:quelmark-batch-job>")
add_dependencies(quelmark_batch_front_e2e_tests quelmark-batch quelmark-batch-job quelmark)
gtest_discover_tests(quelmark_batch_front_e2e_tests PROPERTIES LABELS end-to-end)

# The shell tools, end to end, against the built programs: each
# tests/tools/NAME_test.sh is the test tools.NAME, given the build folder
# (ensure-deps's test needs none).
set(shell_tests quelmark_batch quelmark_batch_ssh quelmark_batch_slurm quelmark_batch_completion quelmark_plot
  make_product completions)
foreach(name ${shell_tests})
  add_test(NAME tools.${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/tools/${name}_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(tools.${name} PROPERTIES LABELS tools SKIP_REGULAR_EXPRESSION ": SKIPPED: ")
endforeach()
add_test(NAME tools.ensure_deps COMMAND ${PROJECT_SOURCE_DIR}/tests/tools/ensure_deps_test.sh)
set_tests_properties(tools.ensure_deps PROPERTIES LABELS tools SKIP_REGULAR_EXPRESSION ": SKIPPED: ")
