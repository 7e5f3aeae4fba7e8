// SPDX-License-Identifier: MIT
// The relay's one log function: a line to the Android log (priority INFO, tag
// "VL-Relay") and, on the device in verbose mode, a copy on standard error. On
// Linux the Android log is standard error itself (Debian's liblog), so each
// line appears there once, verbose or not; the form is log_output.h's.
// Safe from any thread, including audio callbacks: no lock, no allocation,
// and it never waits for standard error (log_output.h queues the lines and
// drops them when nobody reads).
//
// The texts of the log lines are part of the relay's contract: tests, the
// status socket's readers and people's scripts match them. Change none in
// passing, not even a space.
#pragma once

#include <atomic>
#include <cstddef>

namespace relay {

// 1 = verbose: relay_log echoes to stderr and verbose-only lines are written.
// Only ever goes from 0 to 1.
extern std::atomic<bool> verbose_log;

/* any thread */
inline bool verbose() { return verbose_log.load(std::memory_order_relaxed); }

inline constexpr size_t LOG_LINE_BYTES = 512;  // a line, its terminating zero included
inline constexpr const char* LOG_TAG = "VL-Relay";

/* any thread */
void relay_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests observe the log through this hook (called with each formatted line).
// While a hook is installed the lines go to it alone.
using relay_log_hook_fn = void (*)(const char* line);
/* main thread */
void relay_log_set_hook(relay_log_hook_fn hook);

}  // namespace relay
