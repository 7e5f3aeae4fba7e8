// SPDX-License-Identifier: MIT
// Which performance mode a hello gets: its own NONE or POWER_SAVING, and for
// a low-latency hello power saving from a buffer wish of four mixer bursts.
#include <gtest/gtest.h>

#include <aaudio/AAudio.h>

#include <climits>

#include "output/perf_choice.h"

namespace {

constexpr int32_t LOW = AAUDIO_PERFORMANCE_MODE_LOW_LATENCY;
constexpr int32_t POWER = AAUDIO_PERFORMANCE_MODE_POWER_SAVING;
constexpr int32_t NONE = AAUDIO_PERFORMANCE_MODE_NONE;

TEST(PerfChoice, FromTheHellosPerfAndItsBufferWish) {
    const struct {
        int32_t perf, ms, bf, mode;
    } cases[] = {
        {1, 0, 0, LOW},            // no wish: the tools' low latency
        {1, 8, 0, LOW},            // the recommended 8 ms
        {1, 79, 0, LOW},           // 3792 frames, below four mixer bursts
        {1, 80, 0, POWER},         // 3840: four mixer bursts
        {1, 200, 0, POWER},
        {1, 0, 3839, LOW},         // frames count when ms is not given
        {1, 0, 3840, POWER},
        {1, 5, 100000, LOW},       // ms wins over bf, as for the buffer size
        {1, -3, 9600, POWER},      // a negative ms is not given
        {3, 200, 0, POWER},        // any perf but 0 and 2 is low latency
        {-1, 200, 0, POWER},
        {INT32_MAX, 0, 0, LOW},
        {1, INT32_MAX, 0, LOW},    // ms x 48 wraps (the protocol's 32-bit product): no wish
        {1, 44739243, 0, LOW},     // wraps to a negative size
        {1, 1000000, 0, POWER},    // 48000000 frames: no wrap
        {0, 0, 0, NONE},           // a hello of zeros asks for NONE
        {0, 200, 0, NONE},         // an explicit mode is kept, whatever the wish
        {2, 0, 0, POWER},
        {2, 8, 0, POWER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(relay::perf_mode_for_hello(c.perf, c.ms, c.bf), c.mode)
            << "perf=" << c.perf << " ms=" << c.ms << " bf=" << c.bf;
    }
}

}  // namespace
