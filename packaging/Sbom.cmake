# Run by cpack after each generator (CPACK_POST_BUILD_SCRIPTS), once the package's bytes are
# final: packaging/sbom.py writes the package's SBOMs (SPDX and CycloneDX) and the build record
# beside the packages. packaging/Checksums.cmake, run next, lists them in SHA256SUMS too.
set(QUILLGATE_WRITTEN_FILES)
if(NOT CPACK_QUILLGATE_SBOM)
  return()
endif()
if(CPACK_GENERATOR STREQUAL "DEB")
  set(kind deb)
  set(executable "${CPACK_QUILLGATE_DEB_EXECUTABLE}")
else()
  string(TOLOWER "${CPACK_GENERATOR}" kind)
  set(executable "${CPACK_QUILLGATE_STATIC_EXECUTABLE}")
endif()
foreach(file IN LISTS CPACK_PACKAGE_FILES)
  execute_process(COMMAND ${CPACK_QUILLGATE_SBOM} package "${CPACK_QUILLGATE_BUILD_RECORD}"
                          "${file}" ${kind} "${executable}" "${CPACK_QUILLGATE_READELF}"
                          "${CPACK_PACKAGE_DIRECTORY}"
                  OUTPUT_VARIABLE written OUTPUT_STRIP_TRAILING_WHITESPACE
                  COMMAND_ERROR_IS_FATAL ANY)
  string(REPLACE "\n" ";" written "${written}")
  foreach(name IN LISTS written)
    list(APPEND QUILLGATE_WRITTEN_FILES "${CPACK_PACKAGE_DIRECTORY}/${name}")
  endforeach()
endforeach()
