// SPDX-License-Identifier: MIT
// Bursts that name their callback: callback k of a stereo float stream writes
// k into every left sample and 0 into the right, so each burst of the WAV
// says which callback made it (k is exact in float far beyond any test's run).
#pragma once

#include <cstdint>

namespace aaudio_test {

inline void write_burst_number(void* data, int32_t frames, int k) {
    auto* f = static_cast<float*>(data);
    for (int32_t i = 0; i < frames; ++i) {
        f[2 * i] = static_cast<float>(k);
        f[2 * i + 1] = 0.0f;
    }
}

}  // namespace aaudio_test
