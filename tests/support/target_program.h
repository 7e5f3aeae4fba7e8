// SPDX-License-Identifier: MIT
// Programs of this build are built for its target machine. In a cross build
// the kernel may not run them (no binfmt_misc entry for qemu-user), so tests
// start them through the build's emulator, as ctest starts the test programs
// themselves. Programs of the build machine (sox, pulseaudio, /bin/sh) start
// as they are. In a native build nothing changes.
#pragma once

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "target_emulator.h"  // generated: TARGET_EMULATOR, the emulator's command words

namespace test_support {

// The ELF machine this file is compiled for, that of every program of the build.
#if defined(__aarch64__)
inline constexpr uint16_t TARGET_ELF_MACHINE = EM_AARCH64;
#elif defined(__arm__)
inline constexpr uint16_t TARGET_ELF_MACHINE = EM_ARM;
#elif defined(__x86_64__)
inline constexpr uint16_t TARGET_ELF_MACHINE = EM_X86_64;
#elif defined(__i386__)
inline constexpr uint16_t TARGET_ELF_MACHINE = EM_386;
#else
#error "unknown target machine: add its ELF machine here"
#endif

// True in a cross build: the programs of the build run under the emulator.
inline bool runs_under_emulator() { return TARGET_EMULATOR[0] != nullptr; }

// True when `path` is an ELF file for the target machine.
inline bool is_target_program(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char head[20];
    const bool whole = read(fd, head, sizeof head) == static_cast<ssize_t>(sizeof head);
    close(fd);
    if (!whole || std::memcmp(head, ELFMAG, SELFMAG) != 0) return false;
    const uint16_t machine = static_cast<uint16_t>(head[18] | head[19] << 8);  // e_machine, little-endian
    return machine == TARGET_ELF_MACHINE;
}

// `argv` with the emulator's words in front when the build has an emulator
// and argv[0] is a program for the target.
inline std::vector<std::string> target_argv(const std::vector<std::string>& argv) {
    if (argv.empty() || !runs_under_emulator() || !is_target_program(argv[0])) return argv;
    std::vector<std::string> out;
    for (const char* const* w = TARGET_EMULATOR; *w; ++w) out.emplace_back(*w);
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

// `path` as the start of a shell command line (no quoting: build paths have no spaces).
inline std::string target_command(const std::string& path) {
    std::string line;
    for (const std::string& w : target_argv({path})) line += (line.empty() ? "" : " ") + w;
    return line;
}

}  // namespace test_support
