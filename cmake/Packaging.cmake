# Installation and the packages: a Debian package, an RPM and the portable tarball of the
# static executable, with SHA256SUMS beside them.
#
# `cmake --install` puts bin/quillgate, its manual page (compressed with gzip -9n) and its
# copyright and changelog under the prefix. CPack makes, for the target's architecture and
# the release QUILLGATE_PACKAGE_RELEASE:
# - quillgate_<version>-<release>_<debian-arch>.deb from the same files;
# - quillgate-<version>-<release>.<rpm-arch>.rpm from the static executable as
#   /usr/bin/quillgate, the manual page, the licence and README.md, for distributions whose C
#   library may be older than the one quillgate was built against; it requires nothing;
# - quillgate-<version>-<release>-linux-<machine>.tar.gz from the static executable, the
#   manual page, README.md and LICENSE.
# All are reproducible: every timestamp in them is the time of the last commit
# (packaging/CPackProject.cmake.in). A cross build's toolchain file names the Debian and RPM
# architectures; a native build takes them from dpkg and rpmbuild.

include(GNUInstallDirs)

# The packages' version is <version>-<release>. A Debian package with a revision carries its
# changelog as changelog.Debian.gz, whose first entry names that version: packaging/changelog
# with the release added to its first entry's version.
set(QUILLGATE_PACKAGE_VERSION ${PROJECT_VERSION}-${QUILLGATE_PACKAGE_RELEASE})
file(READ packaging/changelog _changelog)
string(REGEX REPLACE "^quillgate \\(${PROJECT_VERSION}\\)" "quillgate (${QUILLGATE_PACKAGE_VERSION})"
       _debian_changelog "${_changelog}")
if(_debian_changelog STREQUAL _changelog)
  message(FATAL_ERROR "packaging/changelog does not begin with the entry of quillgate (${PROJECT_VERSION})")
endif()
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.new "${_debian_changelog}")
file(COPY_FILE ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.new
     ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian ONLY_IF_DIFFERENT)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS packaging/changelog)

# gzip -9n leaves out the file's name and time, so the result depends on its content alone.
set(_compressed)
foreach(file ${CMAKE_CURRENT_SOURCE_DIR}/man/quillgate.1
        ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian)
  get_filename_component(name ${file} NAME)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/packaging/${name}.gz)
  add_custom_command(OUTPUT ${out}
    COMMAND gzip -9nc ${file} > packaging/${name}.gz
    DEPENDS ${file}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    VERBATIM)
  list(APPEND _compressed ${out})
endforeach()
add_custom_target(quillgate_compressed_docs ALL DEPENDS ${_compressed})

install(TARGETS quillgate RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/quillgate.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES packaging/copyright ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.Debian.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES packaging/lintian-overrides DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
        RENAME quillgate)
if(QUILLGATE_PORTABLE_TARGET)
  install(TARGETS ${QUILLGATE_PORTABLE_TARGET} RUNTIME DESTINATION .
          COMPONENT portable EXCLUDE_FROM_ALL)
  install(FILES man/quillgate.1 README.md LICENSE DESTINATION .
          COMPONENT portable EXCLUDE_FROM_ALL)
  install(TARGETS ${QUILLGATE_PORTABLE_TARGET} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT rpm EXCLUDE_FROM_ALL)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/packaging/quillgate.1.gz
          DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT rpm EXCLUDE_FROM_ALL)
  install(FILES LICENSE DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/licenses/quillgate
          COMPONENT rpm EXCLUDE_FROM_ALL)
  install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT rpm EXCLUDE_FROM_ALL)
endif()

set(CPACK_PACKAGE_NAME quillgate)
# The maintainer is the .deb's Maintainer and the RPM's Packager; its name is the RPM's Vendor.
string(REGEX REPLACE " <[^>]*>$" "" CPACK_PACKAGE_VENDOR "${QUILLGATE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_CONTACT "${QUILLGATE_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "print an OpenID Connect login URL")
set(CPACK_PACKAGE_HOMEPAGE_URL "${QUILLGATE_PACKAGE_HOMEPAGE}")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "quillgate starts an OpenID Connect login by the OAuth 2.0 authorization-code\n"
  "flow. It prints the authorization request URL of the identity provider it\n"
  "was built for, with a fresh random state, for the user to open in a browser.\n"
  "This build prints the login URL of ${QUILLGATE_PROVIDER_HOST}.")
set(CPACK_RESOURCE_FILE_LICENSE ${CMAKE_CURRENT_SOURCE_DIR}/LICENSE)
set(CPACK_STRIP_FILES ON)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE ${QUILLGATE_PACKAGE_RELEASE})
# dpkg-shlibdeps knows the native C library's package. Elsewhere (a cross build, or no
# dpkg-dev), the dependency is libc6 at the newest GLIBC symbol version that the executable
# needs, read when packaging.
find_program(QUILLGATE_DPKG_SHLIBDEPS dpkg-shlibdeps)
if(QUILLGATE_DPKG_SHLIBDEPS AND NOT CMAKE_CROSSCOMPILING)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
endif()
if(QUILLGATE_DEBIAN_ARCH)
  set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${QUILLGATE_DEBIAN_ARCH})
endif()

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE ${QUILLGATE_PACKAGE_RELEASE})
# The executable is static, so the package needs nothing of the system (rpmbuild would
# otherwise add rtld(GNU_HASH), which only glibc provides).
set(CPACK_RPM_PACKAGE_AUTOREQ OFF)
# rpmbuild expands % in the file that CPack writes for it, and %% stands for one.
string(REPLACE "%" "%%" CPACK_RPM_PACKAGE_URL "${CPACK_PACKAGE_HOMEPAGE_URL}")
set(CPACK_RPM_PACKAGE_LICENSE Apache-2.0)
set(CPACK_RPM_PACKAGE_SUMMARY "Print an OpenID Connect login URL")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_GROUP "Applications/Internet")
set(CPACK_PACKAGE_RELOCATABLE OFF)  # the RPM installs under /usr only
if(QUILLGATE_RPM_ARCH)
  set(CPACK_RPM_PACKAGE_ARCHITECTURE ${QUILLGATE_RPM_ARCH})
endif()
# The package owns its own files and folders, none that the system's packages own.
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man1
    /usr/share/licenses)
# rpmbuild dates the package and its files by SOURCE_DATE_EPOCH, names no build host, adds
# no build-id links, and strips with the target's tools.
string(CONCAT CPACK_RPM_SPEC_MORE_DEFINE
  "%define packager ${CPACK_PACKAGE_CONTACT}\n"
  "%define _buildhost reproducible\n"
  "%define use_source_date_epoch_as_buildtime 1\n"
  "%define clamp_mtime_to_source_date_epoch 1\n"
  "%define _build_id_links none\n"
  "%define __strip ${CMAKE_STRIP}\n"
  "%define __objdump ${CMAKE_OBJDUMP}")

# What the packages say about what is inside them and how it was built (docs/sbom.md): an ELF
# package note in each executable, the Debian packages and versions of the toolchain and of
# the libraries linked in, found by packaging/sbom.py at configure time, the .deb's
# Static-Built-Using and the RPM's bundled() provides from them, and after cpack, beside the
# packages, the SBOMs of each (SPDX and CycloneDX) and the build record.
include(cmake/PackageNote.cmake)
set(_deb_arch "${QUILLGATE_DEBIAN_ARCH}")
find_program(QUILLGATE_DPKG dpkg)
if(NOT _deb_arch AND QUILLGATE_DPKG)
  execute_process(COMMAND ${QUILLGATE_DPKG} --print-architecture OUTPUT_VARIABLE _deb_arch
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
endif()
set(_rpm_arch "${QUILLGATE_RPM_ARCH}")
if(NOT _rpm_arch)
  set(_rpm_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()
if(_deb_arch)
  quillgate_package_note(quillgate deb ${_deb_arch})
endif()
if(QUILLGATE_PORTABLE_TARGET AND NOT QUILLGATE_PORTABLE_TARGET STREQUAL "quillgate")
  quillgate_package_note(${QUILLGATE_PORTABLE_TARGET} rpm ${_rpm_arch})
endif()

find_package(Python3 3.9 COMPONENTS Interpreter)
if(Python3_Interpreter_FOUND AND QUILLGATE_DPKG AND _deb_arch)
  # Each setting is one argument, "--setting=name=value", whatever the value holds (a ;, a
  # leading -); the redirect URIs are one, separated by ;.
  set(_toolchain_args)
  foreach(file libc.a libc.so.6 libstdc++.a libstdc++.so.6)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${file}
                    OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND _toolchain_args --library ${path})
  endforeach()
  # The linker that the compiler runs, which CMAKE_LINKER only guesses.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-prog-name=ld
                  OUTPUT_VARIABLE _linker OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(QUILLGATE_BUILD_RECORD ${CMAKE_CURRENT_BINARY_DIR}/packaging/build-info.json)
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/sbom.py toolchain
            ${QUILLGATE_BUILD_RECORD} --source-dir ${CMAKE_CURRENT_SOURCE_DIR}
            --compiler ${CMAKE_CXX_COMPILER} --linker ${_linker}
            --deb-arch ${_deb_arch} --rpm-arch ${_rpm_arch}
            --version ${QUILLGATE_PACKAGE_VERSION} --preset "${QUILLGATE_PRESET}"
            "--setting=providerOrigin=${QUILLGATE_PROVIDER_HOST}"
            "--setting=clientId=${QUILLGATE_CLIENT_ID}"
            "--setting=release=${QUILLGATE_PACKAGE_RELEASE}"
            "--setting=maintainer=${QUILLGATE_PACKAGE_MAINTAINER}"
            "--setting=homepage=${QUILLGATE_PACKAGE_HOMEPAGE}"
            "--redirect-uris=${QUILLGATE_REDIRECT_URI}"
            ${_toolchain_args}
    RESULT_VARIABLE _toolchain_result)
endif()
# The package presets need the facts; another build only warns without them.
if(DEFINED _toolchain_result AND NOT _toolchain_result EQUAL 0)
  if(QUILLGATE_PORTABLE)
    message(FATAL_ERROR "packaging/sbom.py cannot name the toolchain's packages")
  endif()
  message(WARNING "packaging/sbom.py cannot name the toolchain's packages: no SBOM")
elseif(NOT DEFINED _toolchain_result)
  message(STATUS "No SBOM or build record: they need Python 3 and dpkg")
else()
  file(READ ${QUILLGATE_BUILD_RECORD} _build_record)
  string(JSON _glibc GET "${_build_record}" libraries glibc sourceVersion)
  string(JSON _gcc GET "${_build_record}" libraries libstdc++ sourceVersion)
  string(JSON _gcc_source GET "${_build_record}" libraries libstdc++ source)
  string(JSON _glibc_source GET "${_build_record}" libraries glibc source)
  message(STATUS "Linked in: ${_glibc_source} ${_glibc}, ${_gcc_source} ${_gcc} (libstdc++)")
  # The .deb's executable carries libstdc++ (and, linked static, glibc); CPack has no field
  # for it, so packaging/DebianFields.cmake adds it after cpack.
  set(CPACK_QUILLGATE_STATIC_BUILT_USING)
  if(QUILLGATE_STATIC)
    list(APPEND CPACK_QUILLGATE_STATIC_BUILT_USING "${_glibc_source} (= ${_glibc})")
  endif()
  if(QUILLGATE_STATIC OR QUILLGATE_STATIC_RUNTIME)
    list(APPEND CPACK_QUILLGATE_STATIC_BUILT_USING "${_gcc_source} (= ${_gcc})")
  endif()
  list(JOIN CPACK_QUILLGATE_STATIC_BUILT_USING ", " CPACK_QUILLGATE_STATIC_BUILT_USING)
  # As Fedora marks a copy of a library inside a package.
  set(CPACK_RPM_PACKAGE_PROVIDES "bundled(glibc) = ${_glibc}, bundled(libstdc++) = ${_gcc}")
  set(CPACK_QUILLGATE_SBOM ${Python3_EXECUTABLE} ${CMAKE_CURRENT_SOURCE_DIR}/packaging/sbom.py)
  set(CPACK_QUILLGATE_BUILD_RECORD ${QUILLGATE_BUILD_RECORD})
  set(CPACK_QUILLGATE_READELF ${CMAKE_READELF})
  set(CPACK_QUILLGATE_DEB_EXECUTABLE ${CMAKE_CURRENT_BINARY_DIR}/quillgate)
  if(QUILLGATE_PORTABLE_TARGET STREQUAL "quillgate")
    set(CPACK_QUILLGATE_STATIC_EXECUTABLE ${CMAKE_CURRENT_BINARY_DIR}/quillgate)
  else()
    set(CPACK_QUILLGATE_STATIC_EXECUTABLE ${CMAKE_CURRENT_BINARY_DIR}/static/quillgate)
  endif()
endif()

# Each package takes its own component; cpack names the files and checksums them.
set(CPACK_INSTALL_CMAKE_PROJECTS "${CMAKE_CURRENT_BINARY_DIR};quillgate;Unspecified;/")
set(QUILLGATE_TARBALL_NAME quillgate-${QUILLGATE_PACKAGE_VERSION}-linux-${CMAKE_SYSTEM_PROCESSOR})
configure_file(packaging/CPackProject.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/CPackProject.cmake
               @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_BINARY_DIR}/CPackProject.cmake)
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/Timestamps.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_SOURCE_DIR}/packaging/DebianFields.cmake
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/Tarball.cmake
    ${CMAKE_CURRENT_SOURCE_DIR}/packaging/Sbom.cmake ${CMAKE_CURRENT_SOURCE_DIR}/packaging/Checksums.cmake)
include(CPack)
