// SPDX-License-Identifier: MIT
// Small helpers for opening host AAudio streams in tests.
#pragma once

#include <aaudio/AAudio.h>
#include <aaudio_host/control.h>

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include "wait_until.h"

namespace aaudio_test {

// The rate the tests open their streams at, and the engine's burst at that rate.
constexpr int32_t kRate = 48000;
constexpr int32_t kBurst = 192;

// CLOCK_MONOTONIC in nanoseconds: the clock of AAudio's timestamps and of the
// engine's presentation log.
inline int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct OpenResult {
    aaudio_result_t result = AAUDIO_ERROR_INTERNAL;
    AAudioStream* stream = nullptr;
};

// Creates a builder, lets `configure` set it, opens and deletes the builder.
// The stream asks for low latency unless `configure` says otherwise (or
// `perf` is -1: no mode asked for, which the engine takes as NONE): the fast
// path is what most tests time; the mixer path of the other modes has tests
// of its own.
inline OpenResult open_stream(const std::function<void(AAudioStreamBuilder*)>& configure,
                              aaudio_performance_mode_t perf = AAUDIO_PERFORMANCE_MODE_LOW_LATENCY) {
    OpenResult r;
    AAudioStreamBuilder* b = nullptr;
    EXPECT_EQ(AAudio_createStreamBuilder(&b), AAUDIO_OK);
    if (!b) return r;
    if (perf >= 0) AAudioStreamBuilder_setPerformanceMode(b, perf);
    if (configure) configure(b);
    r.result = AAudioStreamBuilder_openStream(b, &r.stream);
    EXPECT_EQ(AAudioStreamBuilder_delete(b), AAUDIO_OK);
    return r;
}

using test_support::wait_until;

}  // namespace aaudio_test
