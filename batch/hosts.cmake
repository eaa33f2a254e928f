# GNU parallel over -S hosts and Slurm job arrays (batch/parallel.cpp and
# batch/slurm.cpp, built into the front end): their table tests, and the
# test of quelmark-batch's bash completion against its --help.
if(BUILD_TESTING)
  target_sources(quelmark_batch_unit_tests PRIVATE
    tests/batch/parallel_test.cpp
    tests/batch/slurm_test.cpp
    tests/batch/status_test.cpp
  )
  add_test(NAME tools.quelmark_batch_completion
    COMMAND ${PROJECT_SOURCE_DIR}/tests/tools/quelmark_batch_completion_test.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(tools.quelmark_batch_completion PROPERTIES
    LABELS tools SKIP_REGULAR_EXPRESSION ": SKIPPED: ")
endif()
