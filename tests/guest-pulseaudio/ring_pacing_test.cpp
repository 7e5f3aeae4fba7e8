// SPDX-License-Identifier: MIT
// The sink's and the source's ring arithmetic: goal and wake fill for a
// requested latency, what may be rewound, the latency reported.
#include <gtest/gtest.h>

#include "ring_pacing.h"

namespace {

struct PlanCase {
    const char* name;
    uint32_t requested;
    int32_t device, burst;
    uint32_t capacity;
    uint32_t goal, wake;
};

TEST(RingPacing, PlanForRequestedLatency) {
    const PlanCase cases[] = {
        // 200 ms: the ring holds all but the device's part; the thread
        // sleeps until two bursts are left.
        {"long", 9600, 384, 192, 12000, 9600 - 384, 384},
        // 5 ms asked: below what the device and two bursts need; woken
        // after the callback that leaves one.
        {"below_floor", 240, 384, 192, 12000, 384, 192},
        // Just above the floor: still a burst's time for the refill.
        {"near_floor", 864, 384, 192, 12000, 480, 288},
        // More than the ring: a burst of room stays free.
        {"above_ring", 20000, 384, 192, 12000, 12000 - 192, 384},
        // No figures from the relay yet: a 192-frame burst is assumed.
        {"no_burst", 4800, 0, 0, 12000, 4800, 384},
        {"phone_burst", 4800, 480, 240, 12000, 4800 - 480, 480},
    };
    for (const PlanCase& c : cases) {
        sink_plan p = sink_plan_for(c.requested, c.device, c.burst, c.capacity);
        EXPECT_EQ(p.goal, c.goal) << c.name;
        EXPECT_EQ(p.wake_fill, c.wake) << c.name;
        EXPECT_GT(p.goal, p.wake_fill) << c.name;
    }
    EXPECT_EQ(sink_min_goal(192), 384u);
}

// Half the latency in the device once that half reaches 80 ms (the relay's
// power saving threshold), the low-latency wish below.
TEST(RingPacing, DeviceWishFromTheLatencyInForce) {
    const struct {
        uint64_t usec;
        int32_t want;
    } cases[] = {
        {0, 8}, {80000, 8}, {159998, 8}, {160000, 80}, {250000, 125}, {2000000, 1000}, {UINT64_MAX, INT32_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(sink_device_wish_ms(c.usec, 8), c.want) << c.usec << " usec";
}

TEST(RingPacing, RewindKeepsTheNextTwoBursts) {
    const std::tuple<int32_t, int32_t, uint32_t> cases[] = {
        {4800, 192, 4800 - 384}, {384, 192, 0}, {100, 192, 0}, {-50, 192, 0}, {1000, 0, 1000 - 384}};
    for (auto [queued, burst, expected] : cases) EXPECT_EQ(sink_rewindable(queued, burst), expected) << queued;
}

TEST(RingPacing, Latencies) {
    // Ring frames plus the device's mean fill (buffer less half a burst).
    EXPECT_EQ(sink_latency_frames(960, 384, 192), 960 + 288);
    EXPECT_EQ(sink_latency_frames(-10, 384, 192), 288);
    EXPECT_EQ(sink_latency_frames(100, 0, 192), 100);
    EXPECT_EQ(source_latency_frames(480, 192), 480 + 96);
    EXPECT_EQ(source_latency_frames(-1, 192), 96);
    EXPECT_EQ(frames_to_usec(48, 48000), 1000u);
    EXPECT_EQ(frames_to_usec(-5, 48000), 0u);
}

}  // namespace
