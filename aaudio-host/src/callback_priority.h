// SPDX-License-Identifier: MIT
// The scheduling of the real-time engine's callback threads. Android runs
// AAudio data callbacks on SCHED_FIFO threads at a low real-time priority;
// the engine does the same where the process may (root, CAP_SYS_NICE or
// RLIMIT_RTPRIO > 0), and stays at normal priority where it may not, with one
// line on stderr per process. AAUDIO_HOST_RT_PRIORITY=<1..99> picks the
// priority, 0 keeps every callback thread at normal priority.
#pragma once

#include <cstdint>

namespace aaudio_host::detail {

inline constexpr int32_t kDefaultCallbackPriority = 2;

// Raises the calling thread (a callback thread, before its first callback).
// True when it now runs at SCHED_FIFO.
bool raise_callback_thread_priority();

}  // namespace aaudio_host::detail
