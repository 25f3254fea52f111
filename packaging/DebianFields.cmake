# Run by cpack after each generator (CPACK_POST_BUILD_SCRIPTS): gives the .deb the fields that
# CPack has no variable for, Static-Built-Using (the source packages whose code the executable
# carries), and an Installed-Size that does not depend on the file system it was built on
# (CPack counts the blocks that the files take there; dpkg-gencontrol's way counts their sizes:
# a KiB, rounded up, for each file, and one for each folder and link). It unpacks the package
# with dpkg-deb, rewrites the fields and packs it again. Every file keeps its time,
# SOURCE_DATE_EPOCH, so the package stays reproducible.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(tree "${CPACK_TOPLEVEL_DIRECTORY}/debian-fields")
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND dpkg-deb --raw-extract "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)
  file(GLOB_RECURSE installed LIST_DIRECTORIES true RELATIVE "${tree}" "${tree}/*")
  set(kib 0)
  foreach(path IN LISTS installed)
    if(path STREQUAL "DEBIAN" OR path MATCHES "^DEBIAN/")
      continue()
    elseif(IS_SYMLINK "${tree}/${path}" OR IS_DIRECTORY "${tree}/${path}")
      math(EXPR kib "${kib} + 1")
    else()
      file(SIZE "${tree}/${path}" bytes)
      math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
    endif()
  endforeach()
  file(READ "${tree}/DEBIAN/control" control)
  string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
  if(CPACK_QUILLGATE_STATIC_BUILT_USING)
    string(REPLACE "\nDescription:"
           "\nStatic-Built-Using: ${CPACK_QUILLGATE_STATIC_BUILT_USING}\nDescription:"
           control "${control}")
  endif()
  file(WRITE "${tree}/DEBIAN/control" "${control}")
  execute_process(COMMAND touch -h -d "@$ENV{SOURCE_DATE_EPOCH}" "${tree}/DEBIAN"
                          "${tree}/DEBIAN/control" COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip --build "${tree}" "${deb}"
                  OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
