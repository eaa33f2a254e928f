# The batch tool's front end, the program quelmark-batch: its command line,
# the listing of products, the run on this machine, GNU parallel over -S
# hosts and Slurm job arrays.
add_library(quelmark_batch_front STATIC
  batch/array_writer.cpp
  batch/batch_files.cpp
  batch/collector.cpp
  batch/front.cpp
  batch/front_batch.cpp
  batch/hosts.cpp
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
