/*
 * Reads CLOCK_MONOTONIC as one nanosecond count: 2 s and 5 ns give 2000000005.
 */
#include "clock.h"

#include <time.h>

namespace relay {

std::atomic<clock_fn> relay_clock_override{nullptr};

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // namespace relay
