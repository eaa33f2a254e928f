# The batch tool's front end, the program quelmark-batch: its command line,
# the listing of products, the run on this machine, GNU parallel over -S
# hosts and Slurm job arrays, and its tests.
add_library(quelmark_batch_front STATIC
  batch/array_writer.cpp
  batch/batch_files.cpp
  batch/collector.cpp
  batch/front.cpp
  batch/front_batch.cpp
  batch/listing.cpp
  batch/local.cpp
  batch/messages.cpp
  batch/options.cpp
  batch/parallel.cpp
  batch/plan.cpp
  batch/signals.cpp
  batch/slurm.cpp
  batch/slurm_limit.cpp
  batch/status.cpp
)
target_link_libraries(quelmark_batch_front PUBLIC quelmark_batch)
# --version prints it.
target_compile_definitions(quelmark_batch_front PRIVATE QUELMARK_VERSION="${PROJECT_VERSION}")

add_executable(quelmark-batch batch/main.cpp)
target_link_libraries(quelmark-batch PRIVATE quelmark_batch_front)

if(BUILD_TESTING)
  # The option table: --help and the parser, in process.
  target_sources(quelmark_batch_unit_tests PRIVATE tests/batch/options_test.cpp)
  # The listing of products and what it does not take, in process.
  target_sources(quelmark_batch_unit_tests PRIVATE tests/batch/listing_test.cpp)
  # The guard on the ids the front end signals, in a PID namespace.
  target_sources(quelmark_batch_unit_tests PRIVATE tests/batch/signals_test.cpp)
  target_link_libraries(quelmark_batch_unit_tests PRIVATE quelmark_batch_front)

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
endif()

# GNU parallel's and Slurm's parts: their tests (owned with those parts).
include(${CMAKE_CURRENT_LIST_DIR}/hosts.cmake)
