// SPDX-License-Identifier: MIT
// velmora_client_wait sleeps on wake_seq as a shared futex: the test's ring
// is mapped at another address than the library's, so only a shared-futex
// waiter is reached by the wake.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "served_client.h"
#include "waiter.h"

using namespace wire_bytes;

namespace {

void fill_ring(velmora_client *c) {
    // The library fills the ring to its reuse bound, not the capacity.
    std::vector<float> frames(12000 * 2, 0.25f);
    ASSERT_EQ(velmora_client_write(c, frames.data(), 12000), 11296);
}

} // namespace

TEST(RingWait, WakesWhenTheRelayFreesRoom) {
    ServedClient s;
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    fill_ring(s.client);

    Waiter w(s.client, VELMORA_WAIT_OUT_ROOM, 192, kLongWaitMs);
    ASSERT_TRUE(w.asleep());
    EXPECT_FALSE(w.done());
    s.out->consume(192); // read_index += 192, wake_seq += 1, FUTEX_WAKE
    EXPECT_EQ(w.join(), VELMORA_OK);
    EXPECT_EQ(velmora_client_out_room(s.client), 192u);
}

TEST(RingWait, BumpWithoutEnoughRoomKeepsWaiting) {
    ServedClient s;
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    fill_ring(s.client);

    Waiter w(s.client, VELMORA_WAIT_OUT_ROOM, 400, kLongWaitMs);
    ASSERT_TRUE(w.asleep());
    s.out->consume(192);
    // It looked, found 192 < 400 and went back to sleep.
    ASSERT_TRUE(w.asleep());
    EXPECT_FALSE(w.done());
    s.out->consume(192);
    ASSERT_TRUE(w.asleep());
    EXPECT_FALSE(w.done());
    s.out->consume(192);
    EXPECT_EQ(w.join(), VELMORA_OK);
}

TEST(RingWait, BelowGoalAndDrained) {
    ServedClient s;
    s.out->set_serving(1000, 576, 192);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    std::vector<float> frames(2000 * 2, 0.5f);
    ASSERT_EQ(velmora_client_write_to_goal(s.client, frames.data(), 2000), 1000);
    {
        Waiter w(s.client, VELMORA_WAIT_OUT_BELOW_GOAL, 0, kLongWaitMs);
        ASSERT_TRUE(w.asleep());
        s.out->consume(1);
        EXPECT_EQ(w.join(), VELMORA_OK);
    }
    {
        Waiter w(s.client, VELMORA_WAIT_OUT_FILL_AT_MOST, 0, kLongWaitMs);
        ASSERT_TRUE(w.asleep());
        s.out->consume(500);
        ASSERT_TRUE(w.asleep());
        s.out->consume(500);
        EXPECT_EQ(w.join(), VELMORA_OK);
    }
}

TEST(RingWait, ReleaseWithoutBumpEndsTheWait) {
    // The relay's release sets closed and wakes, leaving wake_seq as it is.
    ServedClient s;
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    fill_ring(s.client);
    Waiter w(s.client, VELMORA_WAIT_OUT_ROOM, 1, kLongWaitMs);
    ASSERT_TRUE(w.asleep());
    s.out->u32(ring::closed).store(1, std::memory_order_release);
    s.out->wake_only();
    EXPECT_EQ(w.join(), VELMORA_ERROR_CLOSED);
}

TEST(RingWait, WakesForCaptureFrames) {
    ServedClient s(12000, 9600, 48000);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    Waiter w(s.client, VELMORA_WAIT_IN_FRAMES, 96, kLongWaitMs);
    ASSERT_TRUE(w.asleep());
    s.in->u32(ring::write_index).store(96, std::memory_order_release);
    s.in->bump_and_wake();
    EXPECT_EQ(w.join(), VELMORA_OK);
    EXPECT_EQ(velmora_client_in_available(s.client), 96);
}

TEST(RingWait, TimesOutWhenNothingHappens) {
    ServedClient s;
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    fill_ring(s.client);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(velmora_client_wait(s.client, VELMORA_WAIT_OUT_ROOM, 1, 50), VELMORA_ERROR_TIMEOUT);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
    EXPECT_EQ(velmora_client_wait(s.client, VELMORA_WAIT_OUT_ROOM, 1, 0), VELMORA_ERROR_TIMEOUT);
    EXPECT_EQ(velmora_client_wait(s.client, 99, 1, 0), VELMORA_ERROR_INVALID_ARGUMENT);
}

TEST(RingWait, ConditionAlreadyTrueReturnsAtOnce) {
    ServedClient s;
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    // Empty ring: room for all, at most 0 queued. A request above the
    // capacity is bounded by it instead of waiting forever.
    EXPECT_EQ(velmora_client_wait(s.client, VELMORA_WAIT_OUT_ROOM, 50000, 0), VELMORA_OK);
    EXPECT_EQ(velmora_client_wait(s.client, VELMORA_WAIT_OUT_FILL_AT_MOST, 0, 0), VELMORA_OK);
}
