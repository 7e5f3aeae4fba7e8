// SPDX-License-Identifier: MIT
// A counting pattern: every frame says which frame of the file it is, in
// two 16-bit samples that survive PipeWire's conversion to float exactly,
// so a frame lost, repeated or out of order is seen where it happened.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace guest_pipewire {

// Writes `frames` frames of the pattern into a 16-bit stereo WAV at 48 kHz.
bool write_counting_wav(const std::string& path, size_t frames);

// The frame numbers in interleaved stereo float output; frames that carry
// no number (silence, anything else) are -1.
std::vector<int64_t> decode_counting(const std::vector<float>& samples);

// What a decoded output says about the pattern.
struct PatternCheck {
    int64_t first = -1, last = -1;  // frame numbers of the first and last numbered frames
    size_t numbered = 0;            // frames that carry a number
    size_t jumps = 0;               // a number that is not the previous one plus one
    size_t gaps = 0;                // runs of frames without a number between numbered ones
    size_t settling_jumps = 0;      // check_counting_resampled: jumps before `settle` frames of output
};
PatternCheck check_counting(const std::vector<int64_t>& numbers);

// The same of interleaved stereo float output that went through a
// resampler, whose samples fall between the 16-bit grid: a frame's number
// is read to a fraction (a linear ramp survives resampling), except within
// kWrapGuard frames of the low part's wraps, where the filter rings; a
// jump is a number more than half a frame off what the frames since the
// last one read say, allowing `max_rate_off` (e.g. 2e-3) of rate change.
// Jumps within the first `settle` frames of the output are counted apart,
// in settling_jumps.
inline constexpr int64_t kWrapGuard = 200;
PatternCheck check_counting_resampled(const std::vector<float>& samples, double max_rate_off, size_t settle);

}  // namespace guest_pipewire
