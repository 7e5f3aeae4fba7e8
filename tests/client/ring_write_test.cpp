// SPDX-License-Identifier: MIT
// Writing into the out ring: slot positions (of plain and of staged writes),
// wrap of the ring and of the 32-bit indices, bounds, and the fill goal.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "ring_frames.h"
#include "served_client.h"

using namespace wire_bytes;

namespace {

struct WrapCase {
    const char *label;
    uint32_t start; // write_index = read_index before the write
    uint32_t frames;
};

// A client on a ring whose indices both stand at the case's start, and the
// case's frames to write.
class WriteWrap : public ::testing::TestWithParam<WrapCase> {
protected:
    void SetUp() override {
        set_indices(*s.out, c.start, c.start);
        ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    }
    uint32_t write_index() { return s.out->u32(ring::write_index).load(std::memory_order_acquire); }
    uint32_t fill() {
        velmora_ring_stats st{};
        velmora_client_out_stats(s.client, &st);
        return st.fill;
    }

    const WrapCase &c = GetParam();
    ServedClient s;
    const std::vector<float> p = pattern(c.frames, 1.0f);
};

TEST_P(WriteWrap, FramesLandInTheirSlotsAndIndexIsPublished) {
    EXPECT_EQ(velmora_client_write(s.client, p.data(), c.frames), static_cast<int32_t>(c.frames));
    EXPECT_EQ(write_index(), c.start + c.frames);
    EXPECT_EQ(s.out->u32(ring::read_index).load(), c.start); // not ours to move
    expect_frames_at(*s.out, c.start, p);
    EXPECT_EQ(fill(), c.frames);
}

TEST_P(WriteWrap, StagedFramesWaitInTheirSlotsUntilPublished) {
    EXPECT_EQ(velmora_client_stage(s.client, c.start, p.data(), c.frames), static_cast<int32_t>(c.frames));
    expect_frames_at(*s.out, c.start, p);
    EXPECT_EQ(write_index(), c.start) << "staging published";
    EXPECT_EQ(s.out->consume(c.frames), 0u) << "the relay saw staged frames";

    EXPECT_EQ(velmora_client_publish(s.client, c.start + c.frames), VELMORA_OK);
    EXPECT_EQ(write_index(), c.start + c.frames);
    EXPECT_EQ(fill(), c.frames);
    EXPECT_EQ(s.out->consume(c.frames + 1), c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, WriteWrap,
    ::testing::Values(WrapCase{"from_zero", 0, 500},
                      WrapCase{"across_ring_end", 12000 - 10, 30},   // slots 11990..11999, then 0..19
                      WrapCase{"ends_exactly_at_ring_end", 11000, 1000},
                      WrapCase{"index_wraps_2_32", 0xFFFFFFFFu - 4, 20}, // slot jumps back to 0 at the wrap
                      WrapCase{"half_ring_across_index_wrap", 0xFFFFFFFFu - 2999, 6000}),
    [](const ::testing::TestParamInfo<WrapCase> &info) { return std::string(info.param.label); });

TEST(RingWrite, NeverMoreThanTheFreeRoom) {
    ServedClient s;
    set_indices(*s.out, 0xFFFFFF00u, 0xFFFFFF00u);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    std::vector<float> p = pattern(12500, 0.0f);
    // Full is 2^32 mod 12000 frames: across the index wrap a slot comes
    // round that soon (ring_max_fill_test.cpp).
    EXPECT_EQ(velmora_client_write(s.client, p.data(), 12500), 11296);
    EXPECT_EQ(velmora_client_out_room(s.client), 0u);
    EXPECT_EQ(velmora_client_write(s.client, p.data(), 10), 0);

    // The relay takes 100 frames: exactly that much room comes back.
    EXPECT_EQ(s.out->consume(100), 100u);
    EXPECT_EQ(velmora_client_out_room(s.client), 100u);
    EXPECT_EQ(velmora_client_write(s.client, p.data(), 500), 100);
    velmora_ring_stats st{};
    velmora_client_out_stats(s.client, &st);
    EXPECT_EQ(st.fill, 11296u);
    EXPECT_EQ(st.write_index - st.read_index, 11296u);
}

TEST(RingWrite, HostileIndicesNeverGiveMoreRoomThanTheRing) {
    // Indices that claim a fill above the capacity, or a read_index ahead of
    // write_index: the ring is treated as full, nothing is written.
    const uint32_t w = 5000;
    for (uint32_t r : {w - 20000u, w + 5u}) {
        ServedClient s;
        set_indices(*s.out, w, r);
        ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
        std::vector<float> p = pattern(64, 0.0f);
        EXPECT_EQ(velmora_client_write(s.client, p.data(), 64), 0);
        EXPECT_EQ(velmora_client_out_room(s.client), 0u);
        velmora_ring_stats st{};
        velmora_client_out_stats(s.client, &st);
        EXPECT_EQ(st.fill, 12000u);
        EXPECT_EQ(s.out->u32(ring::write_index).load(), w);
    }
}

TEST(RingWrite, HeaderCapacityChangedAfterAckIsIgnored) {
    ServedClient s;
    set_indices(*s.out, 11990, 11990);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    s.out->u32(ring::capacity).store(1u << 30); // a lie: the mapping is 12000 frames
    std::vector<float> p = pattern(30, 3.0f);
    EXPECT_EQ(velmora_client_write(s.client, p.data(), 30), 30);
    expect_frames_at(*s.out, 11990, p); // wrapped at the ack's 12000
    velmora_ring_stats st{};
    velmora_client_out_stats(s.client, &st);
    EXPECT_EQ(st.capacity, 12000u);
}

struct GoalCase {
    const char *label;
    int32_t target_fill;
    int32_t burst;
    int32_t fill_floor; // option
    uint32_t already;   // frames queued before
    uint32_t expected_goal;
};

class FillGoal : public ::testing::TestWithParam<GoalCase> {};

TEST_P(FillGoal, WriteToGoalStopsThere) {
    const GoalCase &c = GetParam();
    ServedClient s;
    s.out->set_serving(c.target_fill, 576, c.burst);
    set_indices(*s.out, 100 + c.already, 100);
    velmora_client_options o = ServedClient::defaults();
    o.fill_floor_frames = c.fill_floor;
    ASSERT_EQ(s.connect(o), VELMORA_OK) << s.err.message;
    EXPECT_EQ(velmora_client_fill_goal(s.client), c.expected_goal);
    std::vector<float> p = pattern(13000, 0.0f);
    uint32_t expected_take = c.expected_goal > c.already ? c.expected_goal - c.already : 0;
    EXPECT_EQ(velmora_client_write_to_goal(s.client, p.data(), 13000), static_cast<int32_t>(expected_take));
    velmora_ring_stats st{};
    velmora_client_out_stats(s.client, &st);
    EXPECT_EQ(st.fill, std::max(c.already, c.expected_goal));
}

INSTANTIATE_TEST_SUITE_P(
    Goals, FillGoal,
    ::testing::Values(GoalCase{"target_above_floor", 1000, 192, 0, 0, 1000},
                      GoalCase{"floor_two_bursts", 100, 192, 0, 0, 384},
                      GoalCase{"no_burst_yet_floor_384", 0, 0, 0, 0, 384},
                      GoalCase{"no_floor", 100, 192, -1, 0, 100},
                      GoalCase{"explicit_floor", 100, 192, 2000, 0, 2000},
                      GoalCase{"target_beyond_capacity", 99999, 192, 0, 0, 11296},
                      GoalCase{"negative_target", -5000, 192, -1, 0, 0},
                      GoalCase{"already_above_goal", 400, 192, 0, 600, 400},
                      GoalCase{"partly_filled", 1000, 192, 0, 300, 1000}),
    [](const ::testing::TestParamInfo<GoalCase> &info) { return std::string(info.param.label); });

// The LOW fill goal: one burst, plus what the relay's target rose since the
// first write, less the rises that came with a growth of the device buffer.
// Each case publishes a target (device buffer 576), makes the first write,
// then publishes the header words of each step; after each step the goal is
// checked and a write into the emptied ring must stop at it.
struct GoalStep {
    int32_t target;
    int32_t device_buffer = 576;
    uint32_t callbacks = 0;
    uint32_t expected = 0;
};

struct LowGoalCase {
    const char *label;
    int32_t burst;
    int32_t fill_floor;      // option
    int32_t target_at_write; // what the relay published when the client began
    std::vector<GoalStep> steps;
};

class LowFillGoal : public ::testing::TestWithParam<LowGoalCase> {};

TEST_P(LowFillGoal, FollowsTheWritersShareOfTheTargetsRise) {
    const LowGoalCase &c = GetParam();
    ServedClient s;
    s.out->set_serving(c.target_at_write, 576, c.burst);
    velmora_client_options o = ServedClient::defaults();
    o.fill_goal = VELMORA_FILL_GOAL_LOW;
    o.fill_floor_frames = c.fill_floor;
    ASSERT_EQ(s.connect(o), VELMORA_OK) << s.err.message;
    const uint32_t first = std::max<uint32_t>(c.burst > 0 ? c.burst : 192, std::max(c.fill_floor, 0));
    EXPECT_EQ(velmora_client_fill_goal(s.client), first) << "before the first write";
    std::vector<float> p = pattern(13000, 0.0f);
    EXPECT_EQ(velmora_client_write_to_goal(s.client, p.data(), 13000), static_cast<int32_t>(first));
    for (std::size_t k = 0; k < c.steps.size(); ++k) {
        const GoalStep &g = c.steps[k];
        s.out->i32(ring::device_buffer).store(g.device_buffer, std::memory_order_relaxed);
        s.out->u32(ring::callbacks).store(g.callbacks, std::memory_order_relaxed);
        s.out->i32(ring::target_fill).store(g.target, std::memory_order_release);
        EXPECT_EQ(velmora_client_fill_goal(s.client), g.expected) << "step " << k;
        s.out->consume(12000);
        EXPECT_EQ(velmora_client_write_to_goal(s.client, p.data(), 13000), static_cast<int32_t>(g.expected))
            << "step " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Goals, LowFillGoal,
    ::testing::Values(
        LowGoalCase{"one_burst_at_the_relays_start", 192, 0, 384, {{384, 576, 0, 192}}},
        LowGoalCase{"each_late_burst_is_added", 192, 0, 384,
                    {{576, 576, 10, 384}, {768, 576, 20, 576}, {1344, 576, 30, 1152}}},
        // The target climbed before the client wrote anything: start-up, not lateness.
        LowGoalCase{"rise_before_the_first_write_left_out", 192, 0, 1152, {{1152, 576, 0, 192}, {1344, 576, 5, 384}}},
        // A reopen starts the target at two bursts again; its rises count from there.
        LowGoalCase{"reopen_lowers_the_base", 192, 0, 768,
                    {{960, 576, 10, 384}, {384, 576, 20, 192}, {576, 576, 30, 384}}},
        // After an xrun the grown buffer is refilled at once, back to back: those
        // short callbacks are the device's (up to the new buffer less one burst).
        LowGoalCase{"rises_after_a_device_growth_left_out", 192, 0, 384,
                    {{384, 768, 1, 192}, {576, 768, 2, 192}, {960, 768, 3, 192}, {1152, 768, 20, 384}}},
        LowGoalCase{"more_than_the_refill_counts", 192, 0, 384, {{384, 768, 1, 192}, {1152, 768, 2, 384}}},
        LowGoalCase{"growth_and_rises_seen_at_once", 192, 0, 384, {{768, 768, 2, 192}, {768, 768, 3, 192}}},
        LowGoalCase{"growth_credit_lapses", 192, 0, 384, {{384, 768, 1, 192}, {576, 768, 10, 384}}},
        LowGoalCase{"decay_takes_the_credit_back", 192, 0, 384,
                    {{384, 768, 1, 192}, {384, 576, 2, 192}, {576, 576, 3, 384}}},
        LowGoalCase{"burst_of_the_device", 240, 0, 480, {{480, 576, 0, 240}, {720, 576, 10, 480}}},
        LowGoalCase{"no_burst_yet_192", 0, 0, 384, {{384, 576, 0, 192}, {576, 576, 10, 384}}},
        LowGoalCase{"floor_option_raises_it", 192, 1000, 384, {{384, 576, 0, 1000}, {1344, 576, 10, 1152}}},
        LowGoalCase{"negative_floor_is_none", 192, -1, 384, {{384, 576, 0, 192}}},
        LowGoalCase{"bounded_by_the_capacity", 192, 0, 384, {{99999, 576, 10, 11296}}},
        LowGoalCase{"hostile_negative_target", 192, 0, 384, {{-5000, 576, 10, 192}}}),
    [](const ::testing::TestParamInfo<LowGoalCase> &info) { return std::string(info.param.label); });

// With decay on, the goal gives back what a late writer added once the
// quiet time passed, one burst at a time and never below one burst.
TEST(RingWrite, LowGoalGivesBurstsBackAfterQuietTimes) {
    ServedClient s;
    s.out->set_serving(384, 576, 192);
    velmora_client_options o = ServedClient::defaults();
    o.fill_goal = VELMORA_FILL_GOAL_LOW;
    o.flags = VELMORA_FLAG_DECAY;
    o.decay_quiet_ms = 100;
    ASSERT_EQ(s.connect(o), VELMORA_OK) << s.err.message;
    std::vector<float> p = pattern(192, 0.0f);
    ASSERT_EQ(velmora_client_write_to_goal(s.client, p.data(), 192), 192);
    s.out->u32(ring::callbacks).store(10, std::memory_order_relaxed);
    s.out->i32(ring::target_fill).store(768, std::memory_order_release); // two late bursts
    EXPECT_EQ(velmora_client_fill_goal(s.client), 576u);
    auto goal_is = [&](uint32_t want) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (velmora_client_fill_goal(s.client) != want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return velmora_client_fill_goal(s.client) == want;
    };
    EXPECT_TRUE(goal_is(384));
    EXPECT_TRUE(goal_is(192));
    // Never below one burst, however long it stays quiet.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < until) {
        ASSERT_EQ(velmora_client_fill_goal(s.client), 192u);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The next late burst counts again from there.
    s.out->i32(ring::target_fill).store(960, std::memory_order_release);
    EXPECT_EQ(velmora_client_fill_goal(s.client), 384u);
}

TEST(RingWrite, RecommendedOptions) {
    velmora_client_options o;
    o.ms = 99;
    o.name = "x";
    velmora_client_options_recommended(&o);
    EXPECT_EQ(o.perf, 1);
    EXPECT_EQ(o.ms, 8); // whole bursts: two of the host engine's
    EXPECT_EQ(o.bf, 0);
    EXPECT_EQ(o.flags, static_cast<uint32_t>(VELMORA_FLAG_ADAPTIVE | VELMORA_FLAG_DECAY));
    EXPECT_EQ(o.fill_goal, VELMORA_FILL_GOAL_LOW);
    EXPECT_EQ(o.name, nullptr); // everything else as velmora_client_options_init leaves it
    EXPECT_EQ(o.fill_floor_frames, 0);
}

TEST(RingWrite, LatencyIsFillPlusDeviceBuffer) {
    ServedClient s;
    s.out->set_serving(384, 960, 192);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    std::vector<float> p = pattern(300, 0.0f);
    ASSERT_EQ(velmora_client_write(s.client, p.data(), 300), 300);
    EXPECT_EQ(velmora_client_latency_frames(s.client), 300 + 960);
    s.out->consume(192);
    EXPECT_EQ(velmora_client_latency_frames(s.client), 108 + 960);
}

TEST(RingWrite, ReleasedRingRefusesWrites) {
    ServedClient s;
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    s.out->u32(ring::closed).store(1, std::memory_order_release);
    std::vector<float> p = pattern(10, 0.0f);
    EXPECT_EQ(velmora_client_write(s.client, p.data(), 10), VELMORA_ERROR_CLOSED);
    EXPECT_EQ(velmora_client_write_to_goal(s.client, p.data(), 10), VELMORA_ERROR_CLOSED);
    EXPECT_EQ(s.out->u32(ring::write_index).load(), 0u);
    EXPECT_EQ(velmora_client_check(s.client), VELMORA_ERROR_CLOSED);
}

} // namespace
