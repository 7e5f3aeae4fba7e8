// SPDX-License-Identifier: MIT
// CLOCK_MONOTONIC as signed 64-bit nanoseconds. Tests can replace the clock
// the relay's stream logic sees.
#pragma once

#include <atomic>
#include <cstdint>

namespace relay {

/* any thread */
int64_t monotonic_ns();

using clock_fn = int64_t (*)();
extern std::atomic<clock_fn> relay_clock_override;

/* any thread */
inline int64_t relay_now_ns() {
    clock_fn f = relay_clock_override.load(std::memory_order_acquire);
    return f ? f() : monotonic_ns();
}

}  // namespace relay
