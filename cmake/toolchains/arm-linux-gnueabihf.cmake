# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM Linux (armhf: ARMv7, hard float) with Debian's
# cross toolchain (g++-arm-linux-gnueabihf) against Debian's multiarch :armhf
# development packages, which live beside the host's in /usr/include and
# /usr/lib/arm-linux-gnueabihf (no separate sysroot). It stands in for
# Android's armeabi-v7a: a 32-bit ABI whose cmsghdr and size_t are 32-bit.
# Test programs run under qemu-user; scripts/test-cross.sh armhf installs all
# of it (scripts/setup-cross.sh) and drives the build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# GCC notes on every std::vector of a struct that the ARM calling convention
# for such arguments changed in GCC 7.1: nothing here mixes code of both.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

# Where find_library and find_package look: the armhf multiarch directories
# come from CMAKE_LIBRARY_ARCHITECTURE, which CMake reads off the compiler.
# pkg-config must see only the armhf .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Runs armhf programs on the x86_64 build machine: gtest_discover_tests at
# build time, every add_test at ctest time, and the programs that tests start
# (tests/support/target_program.h). The loader and libc come from the
# multiarch libc6:armhf (/lib/ld-linux-armhf.so.3), the other libraries from
# /usr/lib/arm-linux-gnueabihf.
find_program(VELMORA_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORA_QEMU_ARM})
