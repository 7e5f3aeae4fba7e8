// The relay's one log function: a line to the Android log (priority INFO, tag
// "VL-Relay") and, in verbose mode, "VL-Relay: <line>" on standard error.
// Safe from any thread, including audio callbacks (no lock, no allocation).
#pragma once

#include <atomic>

namespace relay {

// 1 = verbose: relay_log echoes to stderr and verbose-only lines are written.
// Only ever goes from 0 to 1.
extern std::atomic<bool> verbose_log;

inline bool verbose() { return verbose_log.load(std::memory_order_relaxed); }

void relay_log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests observe the log through this hook (called with each formatted line).
using relay_log_hook_fn = void (*)(const char* line);
void relay_log_set_hook(relay_log_hook_fn hook);

}  // namespace relay
