// SPDX-License-Identifier: MIT
#include "core/clock.h"

#include <time.h>

#include "core/time_units.h"

namespace relay {

std::atomic<clock_fn> relay_clock_override{nullptr};

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Seconds are widened to 64 bits before multiplying, as the product would overflow a 32-bit
    // time_t.
    return static_cast<int64_t>(ts.tv_sec) * NS_PER_S + ts.tv_nsec;
}

}  // namespace relay
