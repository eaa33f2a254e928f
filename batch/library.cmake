# The batch tool's library: the result record, the state files, the group's
# two forms, the model (retries, groups, summary, names shown) and the clash
# check. It takes the product's size from conversion/product_image.h and
# links nothing of the converter.
add_library(quelmark_batch STATIC
  batch/clash.cpp
  batch/environment.cpp
  batch/group.cpp
  batch/model.cpp
  batch/names.cpp
  batch/paths.cpp
  batch/previous.cpp
  batch/programs.cpp
  batch/record.cpp
  batch/state.cpp
  batch/system.cpp
  batch/update.cpp
)
target_include_directories(quelmark_batch PUBLIC ${PROJECT_SOURCE_DIR})

if(BUILD_TESTING)
  # The library's table tests, in process; the other parts of the batch tool
  # add their unit tests here with target_sources.
  add_executable(quelmark_batch_unit_tests
    tests/batch/clash_test.cpp
    tests/batch/environment_test.cpp
    tests/batch/group_test.cpp
    tests/batch/model_test.cpp
    tests/batch/previous_test.cpp
    tests/batch/record_test.cpp
    tests/batch/state_test.cpp
    tests/batch/system_test.cpp
    tests/batch/update_test.cpp
  )
  target_link_libraries(quelmark_batch_unit_tests PRIVATE quelmark_batch GTest::gtest_main)
  gtest_discover_tests(quelmark_batch_unit_tests PROPERTIES LABELS unit)
endif()
