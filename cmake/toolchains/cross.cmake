# What every cross build shares: Debian's cross compiler for `triplet`, its libraries under
# /usr/<triplet>, and qemu-user to run the target's programs (tests and build-time probes),
# given by name so that nothing machine-wide is registered. Each toolchain file beside this one
# sets the names that architecture goes by and includes this file:
#   triplet      the GNU triplet of Debian's cross compiler (g++-<triplet>)
#   machine      what `uname -m` prints there, CMAKE_SYSTEM_PROCESSOR
#   qemu         the qemu-user emulator that runs it
#   debian_arch  the Debian architecture, the .deb's Architecture
#   rpm_arch     the RPM architecture, the .rpm's arch
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${machine})
set(CMAKE_CXX_COMPILER ${triplet}-g++)
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_FIND_ROOT_PATH /usr/${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR ${qemu} -L /usr/${triplet})
set(QUILLGATE_DEBIAN_ARCH ${debian_arch})
set(QUILLGATE_RPM_ARCH ${rpm_arch})
