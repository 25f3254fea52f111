# Cross build for Debian's s390x: cmake --preset s390x, or -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(triplet s390x-linux-gnu)
set(machine s390x)
set(qemu qemu-s390x)
set(debian_arch s390x)
set(rpm_arch s390x)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
