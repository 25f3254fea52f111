# Cross build for Debian's armhf: cmake --preset armhf, or -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(triplet arm-linux-gnueabihf)
set(machine armv7l)
set(qemu qemu-arm)
set(debian_arch armhf)
set(rpm_arch armv7hl)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
