// SPDX-License-Identifier: MIT
// velmora_client_wait_step and velmora_client_wake: a sleep on a ring's
// wake_seq that ends at the relay's next step or release, at a wake from
// another thread, or at its time-out, and never misses a step made since the
// caller read the sequence.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "served_client.h"
#include "waiter.h"

using namespace wire_bytes;

namespace {

uint32_t wake_seq(velmora_client *c, int ring) {
    velmora_ring_stats st{};
    if (ring == VELMORA_RING_OUT) velmora_client_out_stats(c, &st);
    else velmora_client_in_stats(c, &st);
    return st.wake_seq;
}

Waiter step_waiter(velmora_client *c, int ring, uint32_t seq) {
    return Waiter([=] { return velmora_client_wait_step(c, ring, seq, kLongWaitMs); });
}

struct RingCase {
    const char *label;
    int ring;
};

class StepWait : public ::testing::TestWithParam<RingCase> {
protected:
    ServedClient s{12000, 9600, 48000};
    TestRing &ring() { return GetParam().ring == VELMORA_RING_OUT ? *s.out : *s.in; }
};

TEST_P(StepWait, TheRelaysStepEndsTheSleep) {
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    Waiter w = step_waiter(s.client, GetParam().ring, wake_seq(s.client, GetParam().ring));
    ASSERT_TRUE(w.asleep());
    EXPECT_FALSE(w.done());
    ring().bump_and_wake();
    EXPECT_EQ(w.join(), VELMORA_OK);
}

TEST_P(StepWait, AStepSinceTheSequenceWasReadReturnsAtOnce) {
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    const uint32_t seq = wake_seq(s.client, GetParam().ring);
    ring().u32(ring::wake_seq).fetch_add(1, std::memory_order_release); // stepped, its wake gone by
    // Far below kLongWaitMs, far above any scheduling delay: a sleep would
    // show up as the time-out.
    EXPECT_EQ(velmora_client_wait_step(s.client, GetParam().ring, seq, 10000), VELMORA_OK);
}

TEST_P(StepWait, WakeEndsTheSleepAndLeavesTheRingAsItWas) {
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    const uint32_t seq = wake_seq(s.client, GetParam().ring);
    Waiter w = step_waiter(s.client, GetParam().ring, seq);
    ASSERT_TRUE(w.asleep());
    EXPECT_EQ(velmora_client_wake(s.client, GetParam().ring), VELMORA_OK);
    EXPECT_EQ(w.join(), VELMORA_OK);
    EXPECT_EQ(wake_seq(s.client, GetParam().ring), seq);
}

TEST_P(StepWait, ReleaseEndsTheSleep) {
    // The relay's release sets closed and wakes, leaving wake_seq as it is.
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    Waiter w = step_waiter(s.client, GetParam().ring, wake_seq(s.client, GetParam().ring));
    ASSERT_TRUE(w.asleep());
    ring().u32(ring::closed).store(1, std::memory_order_release);
    ring().wake_only();
    EXPECT_EQ(w.join(), VELMORA_OK);
}

TEST_P(StepWait, TimesOutWhenNothingHappens) {
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    const uint32_t seq = wake_seq(s.client, GetParam().ring);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(velmora_client_wait_step(s.client, GetParam().ring, seq, 50), VELMORA_ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(velmora_client_wait_step(s.client, GetParam().ring, seq, 0), VELMORA_ERROR_TIMEOUT);
}

INSTANTIATE_TEST_SUITE_P(Rings, StepWait,
                         ::testing::Values(RingCase{"out", VELMORA_RING_OUT}, RingCase{"in", VELMORA_RING_IN}),
                         [](const ::testing::TestParamInfo<RingCase> &info) { return std::string(info.param.label); });

TEST(StepWake, AConditionWaitOnTheSameRingSleepsOn) {
    ServedClient s;
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    std::vector<float> frames(12000 * 2, 0.25f);
    ASSERT_EQ(velmora_client_write(s.client, frames.data(), 12000), 11296); // full: the reuse bound
    Waiter room(s.client, VELMORA_WAIT_OUT_ROOM, 1, kLongWaitMs);
    ASSERT_TRUE(room.asleep());
    EXPECT_EQ(velmora_client_wake(s.client, VELMORA_RING_OUT), VELMORA_OK);
    // It looked, found no room and went back to sleep.
    ASSERT_TRUE(room.asleep());
    EXPECT_FALSE(room.done());
    s.out->consume(1);
    EXPECT_EQ(room.join(), VELMORA_OK);
}

TEST(StepWake, RingsThatAreNotThereAreRefused) {
    ServedClient s; // no in ring
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    struct Case {
        velmora_client *client;
        int ring;
        int expected;
    };
    const Case cases[] = {
        {s.client, VELMORA_RING_IN, VELMORA_ERROR_NO_IN_RING},
        {s.client, 2, VELMORA_ERROR_INVALID_ARGUMENT},
        {s.client, -1, VELMORA_ERROR_INVALID_ARGUMENT},
        {nullptr, VELMORA_RING_OUT, VELMORA_ERROR_INVALID_ARGUMENT},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(velmora_client_wait_step(c.client, c.ring, 0, kLongWaitMs), c.expected) << "ring " << c.ring;
        EXPECT_EQ(velmora_client_wake(c.client, c.ring), c.expected) << "ring " << c.ring;
    }
}

} // namespace
