# Static build against musl for ARMv7 cores with a VFP unit (Cortex-A7,
# -A8, -A9...), hard-float EABI: Debian's g++-arm-linux-gnueabihf and
# musl-dev:armhf.
#
#   scripts/musl-sysroot armhf
#   cmake -S . -B build-musl-armv7 -DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-musleabihf.cmake
set(_gnu arm-linux-gnueabihf)
set(_musl_triple arm-linux-musleabihf)
set(_deb_arch armhf)
set(_cpu_flags "-march=armv7-a -mfpu=vfpv3-d16 -mfloat-abi=hard -mthumb")
set(_qemu_cpu cortex-a7)
include(${CMAKE_CURRENT_LIST_DIR}/musl-static.cmake)
