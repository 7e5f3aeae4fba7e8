// SPDX-License-Identifier: MIT
// Buffer and period limits of a velmora PCM.
//
// ioplug bounds periods and buffers in bytes only, one range for every
// format, channel count and rate. The native PCM (field `native`: the
// ring's own rate, stereo, 8-byte frames) has one frame size and one rate,
// so its limits below are exact in frames; they are what follows.
// The converting PCM (every rate, format and channel count) cannot have
// limits in frames at the application's rate; its buffer is bounded in
// bytes (converting_limits) and does not depend on the ring: what the ring
// cannot hold yet waits in the plugin's FIFO (pcm_playback.cpp,
// pcm_capture.cpp).
//
// They are fixed before the PCM ever reaches the relay (velmora_pcm.h: the
// connection waits for the first start or transfer), so they come from the
// ring's fixed layout alone: the out ring's kOutRingFrames, the in ring of
// the rate the relay asks its capture stream for (a fifth of a second of
// kCaptureRate), and kNominalBurst. Never from a value the relay changes
// while it runs (the out ring's fill target grows with every callback
// before the first write, so a limit read from it would differ from run to
// run). The device's real burst, which only the ack tells, does not move
// them; nothing breaks where it differs: the pointer counts the burst the
// relay takes next as gone, so the ring holds a buffer and a real burst
// (a buffer below two real bursts still keeps the relay fed, with less
// margin), and what a buffer longer than the ring less a real burst cannot
// put into the ring waits in the FIFO.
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
// The burst the limits are made for, frames: 4 ms, the low-latency output
// burst of most devices (and the host engine's). Also the burst taken when
// an ack gives none.
inline constexpr uint32_t kNominalBurst = 192;
// The out ring's capacity, frames (fixed by the protocol: 250 ms at 48000 Hz).
inline constexpr uint32_t kOutRingFrames = 12000;
// The rate the relay asks its capture stream for, Hz, and the in ring that
// rate gets (rate / 5 frames). A device that grants another rate is
// converted from in the plugin (pcm_capture.cpp).
inline constexpr uint32_t kCaptureRate = 48000;
inline constexpr uint32_t kCaptureRingFrames = kCaptureRate / 5;

// out_max_fill: velmora_ring_max_fill of the ack's out ring capacity; burst:
// the ack's output burst.
PcmLimits playback_limits(uint32_t out_max_fill, int32_t burst);

// in_max_fill: velmora_ring_max_fill of the ack's in ring capacity; in_rate:
// the in ring's rate; burst: the output stream's burst
// at 48000 Hz, the only burst the relay reports. The capture stream of the
// same device delivers bursts of the same length in time.
PcmLimits capture_limits(uint32_t in_max_fill, int32_t in_rate, int32_t burst);

// The converting PCM's limits, in bytes: periods from one frame (2 bytes,
// a mono S16 frame) to half the buffer, buffers of at least two periods and
// at most 512 KiB (2.7 s of 48 kHz stereo S16, 340 ms of 192 kHz stereo
// float), in 2 to 131072 periods.
struct ByteLimits {
    uint32_t min_period = 2, max_period = 256 * 1024;
    uint32_t min_buffer = 4, max_buffer = 512 * 1024;
    uint32_t max_periods = 131072;
};
inline constexpr ByteLimits kConvertingLimits{};
// The application rates it takes, Hz (any rate in between).
inline constexpr unsigned kMinRate = 8000, kMaxRate = 192000;

} // namespace velmora_alsa
