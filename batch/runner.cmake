# The batch tool's job runner, quelmark-batch-job: converts a group of
# products per job. Not a command of its own, so it is installed off the PATH
# (cmake/Install.cmake). Its private folders' names and the removal of dead
# runs' folders go in the batch library, which the front end links too.
target_sources(quelmark_batch PRIVATE batch/private_folder.cpp)

add_executable(quelmark-batch-job
  batch/job_main.cpp
  batch/runner.cpp
)
target_link_libraries(quelmark-batch-job PRIVATE quelmark_batch)

if(BUILD_TESTING)
  # The batch tool's programs run end to end as child processes; the front
  # end adds its own tests here with target_sources.
  add_executable(quelmark_batch_e2e_tests
    tests/batch/runner_e2e_test.cpp
  )
  target_link_libraries(quelmark_batch_e2e_tests PRIVATE quelmark_batch quelmark_test_support GTest::gtest_main)
  target_compile_definitions(quelmark_batch_e2e_tests PRIVATE
    QUELMARK_BATCH_JOB_EXE="$<TARGET_FILE:quelmark-batch-job>")
  add_dependencies(quelmark_batch_e2e_tests quelmark quelmark-batch-job)
  gtest_discover_tests(quelmark_batch_e2e_tests PROPERTIES LABELS end-to-end)
endif()
