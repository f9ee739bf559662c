# Static build against musl for every 32-bit ARM core from ARMv5TE on
# (ARM926, ARM1176, Cortex-A), soft-float EABI: Debian's
# g++-arm-linux-gnueabi and musl-dev:armel.
#
#   scripts/musl-sysroot armel
#   cmake -S . -B build-musl-armv5 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabi.cmake
set(_gnu arm-linux-gnueabi)
set(_musl_triple arm-linux-musleabi)
set(_deb_arch armel)
# Thumb: about a tenth smaller than ARM code, which keeps the binary
# within 64 KiB; every ARMv5TE core runs it, and musl's own ARM code
# interworks with it.
set(_cpu_flags "-march=armv5te -mfloat-abi=soft -mthumb")
set(_qemu_cpu arm926)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
