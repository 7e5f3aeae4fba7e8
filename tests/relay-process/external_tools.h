// SPDX-License-Identifier: MIT
// Programs from the system that the process-level tests drive (sox,
// PulseAudio's and PipeWire's clients), found on PATH. The PulseAudio daemon
// itself is tests/support's pulse_daemon.h.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "process.h"

namespace relay_process {

// Absolute path of `name` on PATH, or "" when it is not installed.
inline std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

// sox's rough frequency estimate of the first channel of an audio file, Hz.
inline std::optional<double> sox_rough_frequency(const std::string& file) {
    static const std::string sox = find_program("sox");
    if (sox.empty()) return std::nullopt;
    test_support::RunResult r = test_support::run({sox, file, "-n", "remix", "1", "stat"});
    const std::string key = "Rough   frequency:";
    const size_t at = r.err.find(key);
    if (r.code != 0 || at == std::string::npos) return std::nullopt;
    return std::strtod(r.err.c_str() + at + key.size(), nullptr);
}

// sox's RMS amplitude of the first channel (full scale 1.0).
inline std::optional<double> sox_rms(const std::string& file) {
    static const std::string sox = find_program("sox");
    if (sox.empty()) return std::nullopt;
    test_support::RunResult r = test_support::run({sox, file, "-n", "remix", "1", "stat"});
    const std::string key = "RMS     amplitude:";
    const size_t at = r.err.find(key);
    if (r.code != 0 || at == std::string::npos) return std::nullopt;
    return std::strtod(r.err.c_str() + at + key.size(), nullptr);
}

}  // namespace relay_process
