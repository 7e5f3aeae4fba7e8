// SPDX-License-Identifier: MIT
// A 16-bit stereo pattern whose every frame carries its own index (left: the
// index modulo kCountSpan plus 1, right: the quotient plus 1, never 0), so a
// recording says which frames arrived, in which order and how often, through
// any float or integer conversion that keeps 16 bits.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace alsa_test {

inline constexpr uint32_t kCountSpan = 30000;

// Interleaved int32 samples for write_int_wav(..., 16): the 16-bit value in the high half.
inline std::vector<int32_t> counting_pattern(size_t frames) {
    std::vector<int32_t> s(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        s[2 * i] = static_cast<int32_t>(i % kCountSpan + 1) * 65536;
        s[2 * i + 1] = static_cast<int32_t>(i / kCountSpan + 1) * 65536;
    }
    return s;
}

// What is wrong with a recording of the pattern: "" when, with its silent
// frames taken out, it is frames 0 .. frames-1, each once and in order;
// else the first departure.
inline std::string counting_pattern_mismatch(const std::vector<float>& recorded, size_t frames) {
    size_t next = 0;
    for (size_t k = 0; k + 1 < recorded.size(); k += 2) {
        if (recorded[k] == 0.0f && recorded[k + 1] == 0.0f) continue;
        const long left = std::lround(recorded[k] * 32768.0), right = std::lround(recorded[k + 1] * 32768.0);
        const long index = (right - 1) * static_cast<long>(kCountSpan) + (left - 1);
        if (left < 1 || right < 1 || index != static_cast<long>(next)) {
            return "frame " + std::to_string(next) + " expected at recorded frame " + std::to_string(k / 2) +
                   ", found " + (left < 1 || right < 1 ? std::string("a foreign value") : "frame " + std::to_string(index));
        }
        ++next;
    }
    if (next != frames) return "only " + std::to_string(next) + " of " + std::to_string(frames) + " frames recorded";
    return "";
}

}  // namespace alsa_test
