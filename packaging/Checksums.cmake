# Run by cpack after each generator (CPACK_POST_BUILD_SCRIPTS): writes SHA256SUMS beside the
# packages, in the format of sha256sum, one line for each package file there, sorted by name.
# A generator's new files (CPACK_PACKAGE_FILES, not yet copied beside the others, and the
# SBOMs and build record that packaging/Sbom.cmake wrote) replace their old lines; lines of
# files that are gone are dropped.

set(dir "${CPACK_PACKAGE_DIRECTORY}")
set(names)
if(EXISTS "${dir}/SHA256SUMS")
  file(STRINGS "${dir}/SHA256SUMS" lines)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([0-9a-f]+)  (.+)$" AND EXISTS "${dir}/${CMAKE_MATCH_2}")
      list(APPEND names "${CMAKE_MATCH_2}")
      set("hash_${CMAKE_MATCH_2}" "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()
foreach(file IN LISTS CPACK_PACKAGE_FILES QUILLGATE_WRITTEN_FILES)
  get_filename_component(name "${file}" NAME)
  list(APPEND names "${name}")
  file(SHA256 "${file}" "hash_${name}")
endforeach()
list(REMOVE_DUPLICATES names)
list(SORT names)
set(content "")
foreach(name IN LISTS names)
  string(APPEND content "${hash_${name}}  ${name}\n")
endforeach()
file(WRITE "${dir}/SHA256SUMS" "${content}")
