# Cross build for Debian's arm64: cmake --preset arm64, or -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(triplet aarch64-linux-gnu)
set(machine aarch64)
set(qemu qemu-aarch64)
set(debian_arch arm64)
set(rpm_arch aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
