// SPDX-License-Identifier: MIT
// Which AAudio performance mode a client's output stream asks for.
//
// A low-latency stream is called back every few milliseconds (a fast track,
// 4 ms bursts on most phones); a stream on the mixer path (NONE or
// POWER_SAVING) once per mixer period, about 20 ms, and the CPU sleeps in
// between. A client that wants a deep device buffer gains nothing from the
// fast track and pays for it in wake-ups, so a low-latency hello whose buffer
// wish reaches POWER_SAVING_WISH_FRAMES is served in power saving mode. Four
// mixer periods: the path's own floor (two periods in the device, the ring
// target's two in the out ring) then fits inside what the client asked for.
// A hello that names NONE or POWER_SAVING gets that mode, and the runtime
// settings' PERF, applied at the open, overrides every choice.
#pragma once

#include <cstdint>

namespace relay {

inline constexpr int32_t MIXER_BURST_FRAMES = 960;  // 20 ms at 48000 Hz
inline constexpr int32_t POWER_SAVING_WISH_FRAMES = 4 * MIXER_BURST_FRAMES;

// The device buffer a hello asks for in frames: `ms` × 48 when given, else
// `bf`; 0 when it asks none.
/* any thread */
int32_t hello_buffer_wish_frames(int32_t ms, int32_t bf);

// The hello's `perf` (0 none, 2 power saving, anything else low latency) and
// its buffer wish to an AAUDIO_PERFORMANCE_MODE_*.
/* any thread */
int32_t perf_mode_for_hello(int32_t perf, int32_t ms, int32_t bf);

}  // namespace relay
