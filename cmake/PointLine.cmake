# The shape of a point line, read from the constants of textio/point_table.h,
# where quelmark's table writer takes it: QUELMARK_POINT_FIRST_WIDTH,
# QUELMARK_POINT_SECOND_WIDTH and QUELMARK_POINT_DECIMALS, and
# QUELMARK_POINT_LINE_BYTES with the CR LF. quelmark-plot's check of a
# table's lines is filled in with them. A change of the header configures
# the build again. Included from cmake/Install.cmake.
set(point_table_header ${PROJECT_SOURCE_DIR}/textio/point_table.h)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${point_table_header})
file(READ ${point_table_header} point_table_text)
foreach(constant first_width second_width decimals)
  if(NOT point_table_text MATCHES "\ninline constexpr int point_${constant} = ([0-9]+);\n")
    message(FATAL_ERROR "textio/point_table.h: no line \"inline constexpr int point_${constant} = NUMBER;\"")
  endif()
  string(TOUPPER ${constant} name)
  set(QUELMARK_POINT_${name} ${CMAKE_MATCH_1})
endforeach()
math(EXPR QUELMARK_POINT_LINE_BYTES "${QUELMARK_POINT_FIRST_WIDTH} + ${QUELMARK_POINT_SECOND_WIDTH} + 2")
