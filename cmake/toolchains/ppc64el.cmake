# Cross build for Debian's ppc64el: cmake --preset ppc64el, or -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(triplet powerpc64le-linux-gnu)
set(machine ppc64le)
set(qemu qemu-ppc64le)
set(debian_arch ppc64el)
set(rpm_arch ppc64le)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
