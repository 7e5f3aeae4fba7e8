// SPDX-License-Identifier: MIT
// The test signal: silence with one-frame impulses. Impulse k sits at stream
// frame first + k * ~100 ms, the spacing varied by up to one burst so that
// impulses fall at every phase of the device's bursts. The left sample is
// the marker (0.9); the right one carries k modulo 512 as (k % 512 + 1) /
// 1024, exact in float, so each impulse found in the output is named.
#pragma once

#include <cstdint>
#include <vector>

namespace latency {

constexpr int32_t kRate = 48000;
constexpr float kMarker = 0.9f;

class ImpulseTrain {
public:
    // Impulses from `first_frame` on, as many as fit before `total_frames`.
    ImpulseTrain(int64_t first_frame, int64_t total_frames);

    int64_t total_frames() const { return total_; }
    const std::vector<int64_t>& impulse_frames() const { return frames_; }
    // Fills `n` stereo frames starting at stream frame `pos`.
    void render(int64_t pos, int32_t n, float* out) const;
    // Index of the impulse at stream frame `pos`, or -1.
    int impulse_at(int64_t pos) const;

private:
    int64_t total_;
    std::vector<int64_t> frames_;
};

// Impulse index from a right-channel code, given the previous one found.
int decode_impulse(float right, int previous);

}  // namespace latency
