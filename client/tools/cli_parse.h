// SPDX-License-Identifier: MIT
// Number parsing shared by the command-line tools.
#pragma once

#include <cerrno>
#include <cstdlib>

namespace velmora_tools {

// The whole text as a decimal integer within [lo, hi]; false otherwise.
inline bool parse_long(const char *text, long long lo, long long hi, long long *out) {
    errno = 0;
    char *end = nullptr;
    long long v = std::strtoll(text, &end, 10);
    if (errno || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = v;
    return true;
}

} // namespace velmora_tools
