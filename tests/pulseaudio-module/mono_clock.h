// SPDX-License-Identifier: MIT
// CLOCK_MONOTONIC in nanoseconds: the clock of the host engine's presentation
// log and of AAudio timestamps.
#pragma once

#include <time.h>

#include <cstdint>

namespace latency {

inline int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace latency
