# Installation, the Debian package, and the portable tarball of the static executable.
#
# `cmake --install` puts bin/quillgate, its manual page (compressed with gzip -9n) and its
# copyright and changelog under the prefix. CPack makes quillgate_<version>_amd64.deb from the
# same files, and quillgate-<version>-linux-x86_64.tar.gz from the static executable, the
# manual page, README.md and LICENSE. Both are reproducible: every timestamp in them is the
# time of the last commit (packaging/Reproducible.cmake.in).

include(GNUInstallDirs)

# gzip -9n leaves out the file's name and time, so the result depends on its content alone.
set(_compressed)
foreach(file man/quillgate.1 packaging/changelog)
  get_filename_component(name ${file} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/${file} packaging/${name}
    COMMAND gzip -9nf packaging/${name}
    DEPENDS ${file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    VERBATIM)
  list(APPEND _compressed ${out})
endforeach()
add_custom_target(quillgate_compressed_docs ALL DEPENDS ${_compressed})

install(TARGETS quillgate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/quillgate.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
if(QUILLGATE_PORTABLE_TARGET)
  install(TARGETS ${QUILLGATE_PORTABLE_TARGET} RUNTIME DESTINATION .
          COMPONENT portable EXCLUDE_FROM_ALL)
  install(FILES man/quillgate.1 README.md LICENSE DESTINATION .
          COMPONENT portable EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME quillgate)
set(CPACK_PACKAGE_VENDOR "quillgate maintainers")
set(CPACK_PACKAGE_CONTACT "quillgate maintainers <maintainers@quillgate.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print an OpenID Connect login URL")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "quillgate starts an OpenID Connect login by the OAuth 2.0 authorization-code\n"
  "flow. It prints the authorization request URL of the identity provider it\n"
  "was built for, with a fresh random state, for the user to open in a browser.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
find_program(QUILLGATE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUILLGATE_DPKG_SHLIBDEPS)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
else()
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.35)")  # as dpkg-shlibdeps finds here
endif()
# The package holds the installed files only; the tarball, the portable component only.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};quillgate;Unspecified;/")
set(QUILLGATE_TARBALL_NAME quillgate-${PROJECT_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
configure_file(packaging/Reproducible.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/CPackProject.cmake
               @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProject.cmake)
include(CPack)
