// SPDX-License-Identifier: MIT
// The host engine's own cost of pacing one output stream: a stream of this
// process whose data callback does nothing (the engine has already zeroed
// the buffer), run for a while; what its callback thread costs is what any
// stream costs before its callback does any work.
#pragma once

#include <cstdint>
#include <string>

namespace bench {

struct PacingCost {
    double cpu_ms_per_s = 0;   // the callback thread's CPU per second of audio
    double wakeups_per_s = 0;  // its wake-ups per second
    int32_t burst = 0, buffer = 0;  // frames
    std::string error;         // empty when it ran
};

// `buffer_bursts` bursts of device buffer, low-latency mode, 48000 Hz stereo
// float, no WAV output.
PacingCost measure_engine_pacing(double seconds, int buffer_bursts = 2);

}  // namespace bench
