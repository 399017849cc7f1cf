# Cross-building for another Debian architecture on this one, with Debian's
# own cross toolchain (crossbuild-essential-ARCH) and the libraries of that
# architecture installed beside this one's (multiarch). Pass
# -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DDEB_HOST_ARCH=arm64 (or
# armhf); scripts/cross.sh does, and installs what it needs.
set(CMAKE_SYSTEM_NAME Linux)
if(NOT DEFINED DEB_HOST_ARCH)
  message(FATAL_ERROR "DEB_HOST_ARCH (arm64 or armhf) says which architecture to build for")
endif()
set(DEB_HOST_ARCH "${DEB_HOST_ARCH}" CACHE STRING "the Debian architecture built for")
# CMake's own trial builds read this file again: they need the name too.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES DEB_HOST_ARCH)
if(DEB_HOST_ARCH STREQUAL "arm64")
  set(CMAKE_SYSTEM_PROCESSOR aarch64)
  set(triplet aarch64-linux-gnu)
  set(emulator qemu-aarch64-static)
elseif(DEB_HOST_ARCH STREQUAL "armhf")
  set(CMAKE_SYSTEM_PROCESSOR arm)
  set(triplet arm-linux-gnueabihf)
  set(emulator qemu-arm-static)
else()
  message(FATAL_ERROR "no cross toolchain here for ${DEB_HOST_ARCH}")
endif()
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)
# Debian's libraries for that architecture live in their own directories of
# the one tree; the headers that differ, in /usr/include/<triplet>.
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# The tests and the build's own tools run under user-mode emulation.
find_program(TAVREL_WL_EMULATOR ${emulator} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVREL_WL_EMULATOR})
