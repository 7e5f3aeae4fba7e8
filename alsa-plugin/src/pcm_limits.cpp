// SPDX-License-Identifier: MIT
#include "pcm_limits.h"

#include <algorithm>

namespace velmora_alsa {

namespace {

constexpr uint32_t kFramesPerMs = 48; // the out ring's rate, 48000 Hz

uint32_t usable_burst(int32_t burst) { return burst > 0 ? static_cast<uint32_t>(burst) : kNominalBurst; }

// Keeps the range sane for a ring too small for the rules: the minimum
// never passes the maximum, and a period fits a buffer twice.
PcmLimits finish(uint32_t min_buffer, uint32_t max_buffer) {
    PcmLimits l;
    l.max_buffer = std::max(max_buffer, 2 * kMinPeriodFrames);
    l.min_buffer = std::clamp(min_buffer, 2 * kMinPeriodFrames, l.max_buffer);
    l.min_period = kMinPeriodFrames;
    l.max_period = l.max_buffer / 2;
    return l;
}

} // namespace

PcmLimits playback_limits(uint32_t out_max_fill, int32_t burst) {
    const uint32_t b = usable_burst(burst);
    // The pointer counts the next burst as taken (see pcm_playback.cpp), so
    // the ring holds up to a buffer and a burst.
    // In whole milliseconds: the plug PCM converts buffer times between rates,
    // and with a largest buffer of 11104 frames (231.33 ms) its refinement
    // found no rate for 22050 and 44100 Hz.
    const uint32_t most = out_max_fill > b ? out_max_fill - b : 0;
    return finish(2 * b + kMinPeriodFrames, most / kFramesPerMs * kFramesPerMs);
}

PcmLimits capture_limits(uint32_t in_max_fill, int32_t in_rate, int32_t burst) {
    const uint64_t rate = in_rate > 0 ? static_cast<uint64_t>(in_rate) : 48000;
    // The same length in time at the capture rate, rounded up.
    const uint32_t b = static_cast<uint32_t>((uint64_t{usable_burst(burst)} * rate + 47999) / 48000);
    return finish(2 * b, in_max_fill > b ? in_max_fill - b : 0);
}

} // namespace velmora_alsa
