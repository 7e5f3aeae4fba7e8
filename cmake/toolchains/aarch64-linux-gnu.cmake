# SPDX-License-Identifier: MIT
# Cross build for arm64 Linux with Debian's cross toolchain (g++-aarch64-linux-gnu)
# against Debian's multiarch :arm64 development packages, which live beside the
# host's in /usr/include and /usr/lib/aarch64-linux-gnu (no separate sysroot).
# Test programs run under qemu-user; scripts/test-cross.sh arm64 installs all of
# it (scripts/setup-cross.sh) and drives the build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# Where find_library and find_package look: the arm64 multiarch directories
# come from CMAKE_LIBRARY_ARCHITECTURE, which CMake reads off the compiler.
# pkg-config must see only the arm64 .pc files, never the host's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Runs arm64 programs on the x86_64 build machine: gtest_discover_tests at build
# time, every add_test at ctest time, and the programs that tests start
# (tests/support/target_program.h). The loader and libc come from the
# multiarch libc6:arm64 (/lib/ld-linux-aarch64.so.1), the other libraries from
# /usr/lib/aarch64-linux-gnu.
find_program(VELMORA_QEMU_AARCH64 qemu-aarch64 REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VELMORA_QEMU_AARCH64})
