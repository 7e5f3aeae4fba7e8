// SPDX-License-Identifier: MIT
// The device's fill between two relay callbacks, estimated from the
// callback counts the sink sees at its looks.
#include <gtest/gtest.h>

#include "step_clock.h"

namespace {

constexpr int32_t kBurst = 192, kDevice = 384;
constexpr uint32_t kRate = 48000;
constexpr uint64_t kPeriod = 4000;  // usec of one 192-frame burst

// Callbacks every period from `first`; what the header shows at time t.
uint32_t count_at(uint64_t first, uint64_t t) { return t < first ? 0 : uint32_t((t - first) / kPeriod + 1); }

TEST(StepClock, WithoutALookTheMeanFill) {
    step_clock c;
    step_clock_reset(&c);
    EXPECT_EQ(step_clock_device_fill(&c, 5000, kDevice, kBurst, kRate), kDevice - kBurst / 2);
    EXPECT_EQ(step_clock_device_fill(&c, 5000, 0, kBurst, kRate), 0);
}

TEST(StepClock, LooksAtSpreadPhasesFindTheCallback) {
    const uint64_t first = 1'000'317;
    step_clock c;
    step_clock_reset(&c);
    // Looks 1.3 ms apart walk through every phase of the 4 ms burst.
    uint64_t t = first + 100;
    for (int k = 0; k < 40; ++k, t += 1300) step_clock_observe(&c, count_at(first, t), t, kBurst, kRate);
    // 1 ms after a callback the device holds its buffer less 48 frames.
    const uint64_t cb = first + 200 * kPeriod;
    const uint64_t asked = cb + 1000;
    step_clock_observe(&c, count_at(first, asked), asked, kBurst, kRate);
    EXPECT_NEAR(double(step_clock_device_fill(&c, asked, kDevice, kBurst, kRate)), kDevice - 48.0, 6.0);
    // Just before the next callback it is down to the buffer less a burst.
    const uint64_t late = cb + kPeriod - 50;
    step_clock_observe(&c, count_at(first, late), late, kBurst, kRate);
    EXPECT_NEAR(double(step_clock_device_fill(&c, late, kDevice, kBurst, kRate)), kDevice - kBurst, 6.0);
}

TEST(StepClock, AGridThatMovedIsFollowed) {
    // The device restarted its timeline (an xrun): callbacks now come 1.7 ms
    // later than the old grid said.
    const uint64_t first = 500'000;
    step_clock c;
    step_clock_reset(&c);
    uint64_t t = first + 10;
    for (int k = 0; k < 30; ++k, t += 900) step_clock_observe(&c, count_at(first, t), t, kBurst, kRate);
    const uint32_t base = count_at(first, t);
    const uint64_t moved = t + 1700;  // the new grid's first callback
    auto shown = [&](uint64_t at) { return base + count_at(moved, at); };
    for (int k = 0; k < 30; ++k, t += 900) step_clock_observe(&c, shown(t), t, kBurst, kRate);
    const uint64_t cb = moved + 20 * kPeriod;  // a callback of the new grid
    step_clock_observe(&c, shown(cb + 2000), cb + 2000, kBurst, kRate);
    EXPECT_NEAR(double(step_clock_device_fill(&c, cb + 2000, kDevice, kBurst, kRate)), kDevice - 96.0, 8.0);
}

TEST(StepClock, ACountThatWentBackStartsAgain) {
    step_clock c;
    step_clock_reset(&c);
    step_clock_observe(&c, 5000, 100'000, kBurst, kRate);
    step_clock_observe(&c, 3, 101'000, kBurst, kRate);
    EXPECT_EQ(c.count, 3u);
    EXPECT_LE(c.at_usec, 101'000u);
    EXPECT_GE(c.at_usec, 101'000u - kPeriod);
}

TEST(StepClock, ALateCallbackLeavesTheDeviceEmptyingNotNegative) {
    step_clock c;
    step_clock_reset(&c);
    step_clock_observe(&c, 7, 10'000, kBurst, kRate);
    EXPECT_EQ(step_clock_device_fill(&c, 10'000 + 20 * kPeriod, kDevice, kBurst, kRate), 0);
}

TEST(StepClock, WakesAQuarterBurstAfterTheCallbackThatLeavesTheWakeFill) {
    step_clock c;
    step_clock_reset(&c);
    step_clock_observe(&c, 10, 40'000, kBurst, kRate);
    EXPECT_EQ(c.at_usec, 40'000u - kPeriod / 2);
    step_clock_observe(&c, 10, 43'999, kBurst, kRate);  // callback 11 not yet: 10 came at 39.999 ms or later
    EXPECT_EQ(c.at_usec, 39'999u);
    // Ten bursts queued, wake at two left: after the eighth callback from now.
    EXPECT_EQ(step_clock_wake_in(&c, 44'000, 10 * kBurst, 2 * kBurst, kBurst, kRate),
              39'999u + 8 * kPeriod + kPeriod / 4 - 44'000u);
    // At the floor (one burst queued, wake at one): after the next callback.
    EXPECT_EQ(step_clock_wake_in(&c, 44'000, kBurst, kBurst, kBurst, kRate), 39'999u + kPeriod + kPeriod / 4 - 44'000u);
    // That callback is overdue: no sleep.
    EXPECT_EQ(step_clock_wake_in(&c, 49'000, kBurst, kBurst, kBurst, kRate), 0u);
}

}  // namespace
