# Run by cpack after each generator (CPACK_POST_BUILD_SCRIPTS): packs the tarball again so that
# its bytes do not depend on who built it or on which file system: its files sorted by name,
# owned by root, and compressed without a name or time. cpack's own tarball lists its files in
# the order the file system gives them and with the builder's user and group.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()
set(tree "${CPACK_TOPLEVEL_DIRECTORY}/tarball")
foreach(tarball IN LISTS CPACK_PACKAGE_FILES)
  file(REMOVE_RECURSE "${tree}")
  file(MAKE_DIRECTORY "${tree}")
  execute_process(COMMAND tar -x -p -z -f "${tarball}" -C "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  # The files alone, as cpack lists them: no entries for their folders.
  file(GLOB_RECURSE members RELATIVE "${tree}" "${tree}/*")
  list(SORT members)
  execute_process(COMMAND tar -c -f - -C "${tree}" --format=ustar --no-recursion --owner=0
                          --group=0 --numeric-owner "--mtime=@$ENV{SOURCE_DATE_EPOCH}" -- ${members}
                  COMMAND gzip -9 -n
                  OUTPUT_FILE "${tarball}" COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
