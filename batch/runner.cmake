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
