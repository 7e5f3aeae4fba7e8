// SPDX-License-Identifier: MIT
// Buffer and period limits of a velmora PCM, in frames.
//
// They depend only on what the ack fixes for the life of the connection,
// the ring's capacity and the relay's burst, never on a value the relay
// changes while it runs (the out ring's fill target grows with every
// callback before the first write, so a limit read from it would differ
// from run to run).
//
// Playback: the relay takes one burst out of the ring per callback and
// asks for two bursts queued (the fill target it starts with), so a buffer
// holds at least those two bursts plus the smallest period. Transfer writes
// straight into the ring, and the pointer counts the burst the relay takes
// next as gone, so a buffer holds at most the ring less one burst. "The ring"
// is what it may hold queued, velmora_ring_max_fill of its capacity (11296
// of the out ring's 12000 frames): across the 32-bit index wrap a slot comes
// round after that many frames, not after a whole ring. The largest playback
// buffer is rounded down to whole milliseconds for the plug PCM's sake.
//
// Capture: the relay puts one capture burst into the in ring per callback.
// A buffer holds at least two of them (the one just delivered and room for
// the next), and at most the ring less one burst, so that whatever the
// application waits for (at most its buffer) is in the ring before the
// relay has to drop frames for lack of room. The relay keeps the in ring's
// fill within velmora_ring_max_fill of its capacity as well (4096 of 9600
// frames at 48000 Hz), so that is the ring here too.
#pragma once

#include <cstdint>

namespace velmora_alsa {

struct PcmLimits {
    uint32_t min_buffer = 0;  // frames
    uint32_t max_buffer = 0;  // frames
    uint32_t min_period = 0;  // frames
    uint32_t max_period = 0;  // frames
};

inline constexpr uint32_t kMinPeriodFrames = 16;
inline constexpr uint32_t kFallbackBurst = 192;  // frames, when the ack gives no usable burst

// out_max_fill: velmora_ring_max_fill of the ack's out ring capacity; burst:
// the ack's output burst.
PcmLimits playback_limits(uint32_t out_max_fill, int32_t burst);

// in_max_fill: velmora_ring_max_fill of the ack's in ring capacity; in_rate:
// the in ring's rate; burst: the output stream's burst
// at 48000 Hz, the only burst the relay reports. The capture stream of the
// same device delivers bursts of the same length in time.
PcmLimits capture_limits(uint32_t in_max_fill, int32_t in_rate, int32_t burst);

} // namespace velmora_alsa
