# Cross build for Debian's i386: cmake --preset i386, or -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(triplet i686-linux-gnu)
set(machine i686)
set(qemu qemu-i386)
set(debian_arch i386)
set(rpm_arch i686)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
