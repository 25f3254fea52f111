# Hardening that fits the target, decided by asking its compiler and linker, never by a list of
# processors: the flags of Debian's hardening=+all for the target's architecture, a
# _FORTIFY_SOURCE level only where the given flags set none, and the way a static executable
# links there.
#
# quillgate_harden(<target>) adds the hardening to the INTERFACE target <target>.
# quillgate_static_link_options(<out-var>) sets <out-var> to the options that link a static
# executable: -static-pie where the toolchain links one, else -static.

include(CheckCXXSourceCompiles)

# Every probe must pass without a warning: a flag the compiler only warns about is one it
# ignores, and one that would break a build with warnings as errors.
macro(_quillgate_probe_flags)
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _config)
  set(CMAKE_REQUIRED_FLAGS "${CMAKE_CXX_FLAGS_${_config}} -Werror")
  set(CMAKE_REQUIRED_QUIET ON)
endmacro()

# quillgate_compiler_accepts(<flag> <out-var>): whether the compiler builds with <flag> without
# a warning. The answer is cached under <out-var>.
function(quillgate_compiler_accepts flag out)
  _quillgate_probe_flags()
  set(CMAKE_REQUIRED_FLAGS "${CMAKE_REQUIRED_FLAGS} ${flag}")
  check_cxx_source_compiles("int main() { return 0; }" ${out})
  if(${out})
    message(STATUS "Hardening: ${flag}: yes")
  else()
    message(STATUS "Hardening: ${flag}: no")
  endif()
endfunction()

# The _FORTIFY_SOURCE level to add: none when the compiler or the given flags already define
# it (Ubuntu's compiler predefines 3, Fedora passes -Wp,-D_FORTIFY_SOURCE=3, dpkg-buildflags
# passes 2), and none for a build that does not optimise, where glibc ignores it with a
# warning. Otherwise 3 where the compiler and C library support it, else 2.
function(_quillgate_fortify_level out)
  set(${out} "" PARENT_SCOPE)
  if(NOT CMAKE_BUILD_TYPE MATCHES "^(Release|RelWithDebInfo|MinSizeRel)$")
    return()
  endif()
  _quillgate_probe_flags()
  check_cxx_source_compiles([[
#ifdef _FORTIFY_SOURCE
#error _FORTIFY_SOURCE is already set
#endif
int main() { return 0; }]] QUILLGATE_FORTIFY_UNSET)
  if(NOT QUILLGATE_FORTIFY_UNSET)
    message(STATUS "Hardening: _FORTIFY_SOURCE: set by the compiler or the given flags")
    return()
  endif()
  set(CMAKE_REQUIRED_FLAGS "${CMAKE_REQUIRED_FLAGS} -D_FORTIFY_SOURCE=3")
  check_cxx_source_compiles([[
#include <cstdio>
#if !defined(__USE_FORTIFY_LEVEL) || __USE_FORTIFY_LEVEL < 3
#error no fortification level 3
#endif
int main() { return 0; }]] QUILLGATE_FORTIFY_3)
  if(QUILLGATE_FORTIFY_3)
    set(${out} 3 PARENT_SCOPE)
    message(STATUS "Hardening: _FORTIFY_SOURCE: 3")
  else()
    set(${out} 2 PARENT_SCOPE)
    message(STATUS "Hardening: _FORTIFY_SOURCE: 2")
  endif()
endfunction()

function(quillgate_harden target)
  # Control-flow protection: -fcf-protection on x86, -mbranch-protection on arm64; each is an
  # error or a warning elsewhere.
  set(options -fstack-protector-strong)
  foreach(flag -fstack-clash-protection -fcf-protection -mbranch-protection=standard)
    string(MAKE_C_IDENTIFIER "QUILLGATE_ACCEPTS${flag}" var)
    quillgate_compiler_accepts(${flag} ${var})
    if(${var})
      list(APPEND options ${flag})
    endif()
  endforeach()
  target_compile_options(${target} INTERFACE ${options})
  _quillgate_fortify_level(level)
  if(level)
    target_compile_definitions(${target} INTERFACE _FORTIFY_SOURCE=${level})
  endif()
  target_link_options(${target} INTERFACE LINKER:-z,relro LINKER:-z,now)
endfunction()

function(quillgate_static_link_options out)
  _quillgate_probe_flags()
  set(CMAKE_REQUIRED_FLAGS "${CMAKE_REQUIRED_FLAGS} -fPIE")
  set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
  check_cxx_source_compiles("#include <string>
int main(int argc, char**) { return static_cast<int>(std::to_string(argc).size()); }"
                            QUILLGATE_LINKS_STATIC_PIE)
  if(QUILLGATE_LINKS_STATIC_PIE)
    set(${out} -static-pie PARENT_SCOPE)
    message(STATUS "Static executable: -static-pie")
  else()
    set(${out} -static PARENT_SCOPE)
    message(STATUS "Static executable: -static (the toolchain cannot link -static-pie)")
  endif()
endfunction()
