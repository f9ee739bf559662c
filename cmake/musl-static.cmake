# Shared part of the static musl toolchains (arm-linux-musleabi.cmake,
# arm-linux-musleabihf.cmake): Debian's glibc cross compiler, pointed at the
# musl headers, crt files and libc.a that scripts/musl-sysroot unpacks.
# Expects _gnu (compiler triple), _musl_triple, _deb_arch, _cpu_flags and
# _qemu_cpu from the file that includes it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CMAKE_C_COMPILER ${_gnu}-gcc)
set(CMAKE_CXX_COMPILER ${_gnu}-g++)
set(CMAKE_STRIP ${_gnu}-strip CACHE FILEPATH "")

# Cached, and handed to CMake's own test builds, so a later reconfigure or
# a -DPELLUXD_MUSL_ROOT=... elsewhere keeps working.
get_filename_component(_musl_default ${CMAKE_CURRENT_LIST_DIR}/../build-musl/${_deb_arch} ABSOLUTE)
set(PELLUXD_MUSL_ROOT ${_musl_default} CACHE PATH "musl-dev:${_deb_arch} unpacked by scripts/musl-sysroot")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELLUXD_MUSL_ROOT)
set(_musl_root ${PELLUXD_MUSL_ROOT})
set(_musl_lib ${_musl_root}/usr/lib/${_musl_triple})
if(NOT EXISTS ${_musl_lib}/libc.a)
  message(FATAL_ERROR "musl for ${_deb_arch} is not unpacked in ${_musl_root}: run scripts/musl-sysroot ${_deb_arch}")
endif()

# -nostdinc drops the glibc headers of the cross compiler, so every header
# directory is named here, libstdc++'s before the C library's (its wrappers
# #include_next the C headers), then the kernel's. gcc's include-fixed is
# left out: it holds glibc-specific copies.
execute_process(COMMAND ${_gnu}-gcc -dumpversion
  OUTPUT_VARIABLE _gcc_version OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND ${_gnu}-gcc -print-file-name=include
  OUTPUT_VARIABLE _gcc_include OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(_cxx_include /usr/${_gnu}/include/c++/${_gcc_version})
set(_c_dirs "-isystem ${_musl_root}/usr/include/${_musl_triple} -isystem ${_musl_root}/kernel-include -isystem ${_gcc_include}")
set(CMAKE_C_FLAGS_INIT "${_cpu_flags} -nostdinc ${_c_dirs}")
# libstdc++ was configured for glibc: its os_defines.h tests the glibc
# version, which musl does not have, so every such test is answered "older".
set(CMAKE_CXX_FLAGS_INIT
    "${_cpu_flags} -nostdinc -isystem ${_cxx_include} -isystem ${_cxx_include}/${_gnu} -isystem ${_cxx_include}/backward ${_c_dirs} '-D__GLIBC_PREREQ(major,minor)=0'")

# Built for size (-Os) whatever the build type: the ARMv5 binary must stay
# within 64 KiB, which Release's -O3 overshoots. The types differ only in
# -g and NDEBUG. Each function and object in a section of its own lets the
# linker drop what is never referenced (such as the system call tables of
# other architectures).
set(CMAKE_BUILD_TYPE MinSizeRel CACHE STRING "Build type")
foreach(_lang C CXX)
  set(CMAKE_${_lang}_FLAGS_DEBUG "-Os -g" CACHE STRING "" FORCE)
  set(CMAKE_${_lang}_FLAGS_RELEASE "-Os -DNDEBUG" CACHE STRING "" FORCE)
  set(CMAKE_${_lang}_FLAGS_MINSIZEREL "-Os -DNDEBUG" CACHE STRING "" FORCE)
  set(CMAKE_${_lang}_FLAGS_RELWITHDEBINFO "-Os -g -DNDEBUG" CACHE STRING "" FORCE)
endforeach()
string(APPEND CMAKE_C_FLAGS_INIT " -ffunction-sections -fdata-sections")
string(APPEND CMAKE_CXX_FLAGS_INIT " -ffunction-sections -fdata-sections")

# -B makes gcc take musl's crt1.o, crti.o and crtn.o; -L puts its libc.a
# ahead of glibc's. Always static: no musl loader is unpacked or assumed on
# the device.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -B${_musl_lib} -L${_musl_lib} -Wl,--gc-sections")
set(PELLUXD_STATIC ON CACHE BOOL "Link pelluxd statically")

# GoogleTest needs iostreams, whose locale layer in Debian's libstdc++ is
# written against glibc internals (__locale_t, the _IS* ctype masks) that
# musl lacks; the unit tests run in the glibc builds.
set(PELLUXD_UNIT_TESTS OFF CACHE BOOL "Build the GoogleTest unit tests")
# Whose error texts the black-box tests expect on standard error.
set(PELLUXD_LIBC musl)

set(CMAKE_FIND_ROOT_PATH ${_musl_root})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The core qemu-arm emulates when the tests run pelluxd; the test stage
# reconfigures with each core in turn.
set(PELLUXD_QEMU_CPU ${_qemu_cpu} CACHE STRING "qemu-arm -cpu for running the tests")
find_program(PELLUXD_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLUXD_QEMU_ARM} -cpu ${PELLUXD_QEMU_CPU})
