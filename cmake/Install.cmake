# What `cmake --install` puts in place, and the Debian package CPack makes of
# it. Included from the top-level CMakeLists.txt.

include(${CMAKE_CURRENT_LIST_DIR}/PointLine.cmake)

# The programs the package installs besides quelmark and quelmark-batch:
# shell scripts, each NAME.in copied into the build folder as NAME with
# @QUELMARK_VERSION@ and the point line's shape (PointLine.cmake) filled in,
# and installed from there. One a line.
set(QUELMARK_INSTALLED_SCRIPTS
  tools/quelmark-plot.in
)
# Their manual pages, and quelmark's. One a line.
set(QUELMARK_MAN_PAGES
  doc/quelmark.1
  doc/quelmark-batch.1
  doc/quelmark-plot.1
)
# The programs' bash completions, one file a program, named after it. One a
# line.
set(QUELMARK_COMPLETIONS
  tools/bash-completion/quelmark
  tools/bash-completion/quelmark-batch
  tools/bash-completion/quelmark-plot
)
# Packages the installed programs need for some of their work, recommended
# by the package (Debian names, comma-separated).
# quelmark-batch runs GNU parallel, and rsync for copies, over -S hosts;
# quelmark-plot runs gnuplot; bash-completion loads the completions.
set(QUELMARK_SCRIPT_RECOMMENDS "parallel, rsync, gnuplot-nox | gnuplot, bash-completion")

set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(QUELMARK_DOC_DIR ${CMAKE_INSTALL_DATAROOTDIR}/doc/quelmark)

# Manual pages and the changelog are installed compressed, as Debian keeps them.
set(compressed_files)
foreach(page ${QUELMARK_MAN_PAGES})
  get_filename_component(name ${page} NAME)
  set(output ${PROJECT_BINARY_DIR}/man/${name}.gz)
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/${page} > ${output}
    DEPENDS ${PROJECT_SOURCE_DIR}/${page}
    VERBATIM)
  list(APPEND compressed_files ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
set(changelog ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog}
  COMMAND gzip -9 -n -c ${PROJECT_SOURCE_DIR}/debian/changelog > ${changelog}
  DEPENDS ${PROJECT_SOURCE_DIR}/debian/changelog
  VERBATIM)
list(APPEND compressed_files ${changelog})
add_custom_target(compressed_docs ALL DEPENDS ${compressed_files})

install(TARGETS quelmark quelmark-batch RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The batch tool's job runner, off the PATH.
install(TARGETS quelmark-batch-job RUNTIME DESTINATION lib/quelmark)
set(QUELMARK_VERSION ${PROJECT_VERSION})
foreach(script ${QUELMARK_INSTALLED_SCRIPTS})
  get_filename_component(name ${script} NAME)
  string(REGEX REPLACE "\\.in$" "" name ${name})
  configure_file(${script} ${PROJECT_BINARY_DIR}/${name} @ONLY)
  install(PROGRAMS ${PROJECT_BINARY_DIR}/${name} DESTINATION ${CMAKE_INSTALL_BINDIR})
endforeach()
install(FILES debian/copyright ${changelog} DESTINATION ${QUELMARK_DOC_DIR})
# The bash completions, where bash-completion loads each on demand.
install(FILES ${QUELMARK_COMPLETIONS} DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/bash-completion/completions)
if(QUELMARK_STATIC)
  install(FILES debian/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
          RENAME quelmark)
endif()

# A stripped install (`cmake --install --strip`, and every package) also
# drops the compiler's notes in .comment and .note, as Debian's dh_strip does.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(COMMAND ${CMAKE_STRIP} --remove-section=.comment --remove-section=.note
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quelmark\"
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/quelmark-batch\"
                            \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/quelmark/quelmark-batch-job\"
                    COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# `make package`: a Debian package of what `cmake --install` puts in place.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quelmark)
set(CPACK_PACKAGE_VENDOR "quelmark developers")
set(CPACK_PACKAGE_CONTACT "quelmark maintainers <maintainers@users.noreply.c-seed-2e32e6de.example>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert binary product files into text point tables")
set(CPACK_PACKAGE_DESCRIPTION "quelmark reads a product file name, a point table file name and six
real numbers on standard input, decodes the product's data records and
writes a text point table of ${QUELMARK_POINT_LINE_BYTES}-byte lines.
.
quelmark-batch converts many products at a time: on this machine, on other
hosts over ssh with GNU parallel, or as a Slurm job array.
.
quelmark-plot draws the points of a point table as an SVG or PNG picture
with gnuplot.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${QUELMARK_SCRIPT_RECOMMENDS}")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "man-db")
include(CPack)
