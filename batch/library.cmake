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
