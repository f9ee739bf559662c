# Cross build for the device: 32-bit ARM Linux, hard-float (Debian's
# g++-arm-linux-gnueabihf). Tests run through qemu-arm, called explicitly
# because binfmt_misc may not be mounted.
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(_triple arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${_triple}-gcc)
set(CMAKE_CXX_COMPILER ${_triple}-g++)
set(CMAKE_STRIP ${_triple}-strip CACHE FILEPATH "")

# Sections per function and object, so the linker drops what is never
# referenced, as in the musl builds.
# Release at -O2, as distributions build: -O3 unrolls and inlines its way
# past the binary's 32 KiB bound for no gain a single-connection server
# could see.
foreach(_lang C CXX)
  set(CMAKE_${_lang}_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "" FORCE)
endforeach()
set(CMAKE_C_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "-ffunction-sections -fdata-sections")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--gc-sections")

# Target libraries and headers live here (libc6-dev-armhf-cross).
set(_sysroot /usr/${_triple})
set(CMAKE_FIND_ROOT_PATH ${_sysroot})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L: where qemu-arm finds the dynamic loader and the target's libc.
find_program(PELLUXD_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLUXD_QEMU_ARM} -L ${_sysroot})
