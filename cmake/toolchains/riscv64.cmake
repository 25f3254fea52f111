# Cross build for Debian's riscv64: cmake --preset riscv64, or -DCMAKE_TOOLCHAIN_FILE=<this file>.
set(triplet riscv64-linux-gnu)
set(machine riscv64)
set(qemu qemu-riscv64)
set(debian_arch riscv64)
set(rpm_arch riscv64)
include(${CMAKE_CURRENT_LIST_DIR}/cross.cmake)
