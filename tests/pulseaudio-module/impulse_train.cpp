// SPDX-License-Identifier: MIT
#include "impulse_train.h"

#include <algorithm>
#include <cmath>

namespace latency {

ImpulseTrain::ImpulseTrain(int64_t first_frame, int64_t total_frames) : total_(total_frames) {
    for (int64_t k = 0, f = first_frame; f < total_frames; ++k) {
        frames_.push_back(f);
        // Steps run from 4800 to 4990 frames (k = 6 adds 222 % 191 = 31), so frames_ is strictly
        // ascending, as the binary searches in render() and impulse_at() need.
        f += 4800 + (k * 37) % 191;
    }
}

void ImpulseTrain::render(int64_t pos, int32_t n, float* out) const {
    std::fill(out, out + 2 * n, 0.0f);
    auto it = std::lower_bound(frames_.begin(), frames_.end(), pos);
    for (; it != frames_.end() && *it < pos + n; ++it) {
        int k = static_cast<int>(it - frames_.begin());
        int64_t i = *it - pos;
        out[2 * i] = kMarker;
        out[2 * i + 1] = static_cast<float>(k % 512 + 1) / 1024.0f;
    }
}

int ImpulseTrain::impulse_at(int64_t pos) const {
    auto it = std::lower_bound(frames_.begin(), frames_.end(), pos);
    return (it != frames_.end() && *it == pos) ? static_cast<int>(it - frames_.begin()) : -1;
}

int decode_impulse(float right, int previous) {
    int code = static_cast<int>(std::lround(right * 1024.0f)) - 1;
    // Silence gives -1 here, because render() writes at least 1 / 1024 for an impulse.
    if (code < 0 || code >= 512) return -1;
    // Picks the first index after previous with this code: previous 510 and code 0 give 512.
    // Skipping 512 or more impulses yields too low an index.
    int k = previous + 1;
    while (k % 512 != code) ++k;
    return k;
}

}  // namespace latency
