// Staged writing of the out ring (velmora_client_stage, velmora_client_publish):
// frames wait in their slots unseen by the relay until published, may be
// written again while unread, and never reach a slot that still holds an
// unread frame; write_index only moves forward, at most a ring ahead.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "ring_frames.h"
#include "served_client.h"

using namespace wire_bytes;

namespace {

uint32_t write_index_of(TestRing &ring) { return ring.u32(ring::write_index).load(std::memory_order_acquire); }

struct StageCase {
    const char *label;
    uint32_t start; // write_index = read_index at connect
    uint32_t frames;
};

class StageThenPublish : public ::testing::TestWithParam<StageCase> {};

TEST_P(StageThenPublish, FramesWaitUnpublishedThenTheRelayReadsThemAll) {
    const StageCase &c = GetParam();
    ServedClient s;
    set_indices(*s.out, c.start, c.start);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    std::vector<float> p = pattern(c.frames, 1.0f);

    EXPECT_EQ(velmora_client_stage(s.client, c.start, p.data(), c.frames), static_cast<int32_t>(c.frames));
    expect_frames_at(*s.out, c.start, p);
    EXPECT_EQ(write_index_of(*s.out), c.start) << "staging published";
    EXPECT_EQ(s.out->consume(c.frames), 0u) << "the relay saw staged frames";

    EXPECT_EQ(velmora_client_publish(s.client, c.start + c.frames), VELMORA_OK);
    EXPECT_EQ(write_index_of(*s.out), c.start + c.frames);
    velmora_ring_stats st{};
    velmora_client_out_stats(s.client, &st);
    EXPECT_EQ(st.fill, c.frames);
    EXPECT_EQ(s.out->consume(c.frames + 1), c.frames);
}

INSTANTIATE_TEST_SUITE_P(
    Positions, StageThenPublish,
    ::testing::Values(StageCase{"from_zero", 0, 500},
                      StageCase{"across_ring_end", 12000 - 10, 30},
                      StageCase{"whole_ring", 7, 12000},
                      StageCase{"index_wraps_2_32", 0xFFFFFFFFu - 4, 20}, // the slot jumps back to 0 at the wrap
                      StageCase{"half_ring_across_index_wrap", 0xFFFFFFFFu - 2999, 6000}),
    [](const ::testing::TestParamInfo<StageCase> &info) { return std::string(info.param.label); });

TEST(StagedWrite, WritingAgainReplacesUnreadFramesAndDropsThoseTheRelayRead) {
    // A rewind: frames published and partly read are written again from
    // their first index.
    const uint32_t start = 0xFFFFFFFFu - 99; // the rewrite crosses the index wrap
    ServedClient s;
    set_indices(*s.out, start, start);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    std::vector<float> first = pattern(1000, 1.0f), again = pattern(1000, 5000.0f);
    ASSERT_EQ(velmora_client_stage(s.client, start, first.data(), 1000), 1000);
    ASSERT_EQ(velmora_client_publish(s.client, start + 1000), VELMORA_OK);
    ASSERT_EQ(s.out->consume(300), 300u);

    // The 300 frames read are counted as used up but not written: their
    // slots keep what the relay read.
    EXPECT_EQ(velmora_client_stage(s.client, start, again.data(), 1000), 1000);
    expect_frames_at(*s.out, start, std::vector<float>(first.begin(), first.begin() + 600));
    expect_frames_at(*s.out, start + 300, std::vector<float>(again.begin() + 600, again.end()));
    EXPECT_EQ(write_index_of(*s.out), start + 1000) << "writing again published";

    // Wholly behind read_index: all dropped, nothing written.
    EXPECT_EQ(velmora_client_stage(s.client, start - 50, again.data(), 50), 50);
    expect_frames_at(*s.out, start - 50, std::vector<float>(2 * 50, 0.0f));
}

TEST(StagedWrite, CopyEndsAWholeRingAheadOfTheRelaysReadIndex) {
    ServedClient s;
    set_indices(*s.out, 5000, 5000);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    std::vector<float> p = pattern(12500, 1.0f);
    EXPECT_EQ(velmora_client_stage(s.client, 5000, p.data(), 12500), 12000);
    expect_frames_at(*s.out, 5000, std::vector<float>(p.begin(), p.begin() + 2 * 12000));

    // Further on, each start is bounded by the same end: read_index + 12000.
    std::vector<float> q = pattern(100, 90000.0f);
    EXPECT_EQ(velmora_client_stage(s.client, 5000 + 11990, q.data(), 100), 10);
    EXPECT_EQ(velmora_client_stage(s.client, 5000 + 12000, q.data(), 100), 0);
    EXPECT_EQ(velmora_client_stage(s.client, 5000 + 30000, q.data(), 100), 0);
    expect_frames_at(*s.out, 5000, std::vector<float>(p.begin(), p.begin() + 2 * 11990));
    expect_frames_at(*s.out, 5000 + 11990, std::vector<float>(q.begin(), q.begin() + 2 * 10));

    // Once the relay has read 400, 400 more fit.
    ASSERT_EQ(velmora_client_publish(s.client, 5000 + 12000), VELMORA_OK);
    ASSERT_EQ(s.out->consume(400), 400u);
    EXPECT_EQ(velmora_client_stage(s.client, 5000 + 12000, q.data(), 100), 100);
    expect_frames_at(*s.out, 5000 + 12000, q);
}

TEST(StagedWrite, NullFramesStageSilence) {
    ServedClient s;
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    std::vector<float> p = pattern(200, 1.0f);
    ASSERT_EQ(velmora_client_stage(s.client, 0, p.data(), 200), 200);
    EXPECT_EQ(velmora_client_stage(s.client, 50, nullptr, 100), 100);
    expect_frames_at(*s.out, 0, std::vector<float>(p.begin(), p.begin() + 2 * 50));
    expect_frames_at(*s.out, 50, std::vector<float>(2 * 100, 0.0f));
    expect_frames_at(*s.out, 150, std::vector<float>(p.begin() + 2 * 150, p.end()));
}

TEST(StagedWrite, PublishNeverGoesBackNorBeyondAWholeRing) {
    ServedClient s;
    set_indices(*s.out, 1000, 400);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    struct Case {
        uint32_t write_index;
        int expected;
        uint32_t write_index_after;
    };
    const Case cases[] = {
        {999, VELMORA_ERROR_INVALID_ARGUMENT, 1000},       // back
        {400 + 12001, VELMORA_ERROR_INVALID_ARGUMENT, 1000}, // one past a whole ring ahead of read_index
        {1000, VELMORA_OK, 1000},                           // where it is
        {400 + 12000, VELMORA_OK, 400 + 12000},             // a whole ring queued
    };
    for (const Case &c : cases) {
        EXPECT_EQ(velmora_client_publish(s.client, c.write_index), c.expected) << "publish " << c.write_index;
        EXPECT_EQ(write_index_of(*s.out), c.write_index_after) << "after publish " << c.write_index;
    }
}

TEST(StagedWrite, ReleasedRingAndBadArgumentsAreRefusedUntouched) {
    ServedClient s;
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    std::vector<float> p = pattern(10, 1.0f);
    EXPECT_EQ(velmora_client_stage(nullptr, 0, p.data(), 10), VELMORA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(velmora_client_publish(nullptr, 10), VELMORA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(velmora_client_stage(s.client, 0, nullptr, uint32_t{INT32_MAX} + 1), VELMORA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(velmora_client_stage(s.client, 0, nullptr, 0), 0);

    s.out->sample(0, 0) = 7.0f;
    s.out->u32(ring::closed).store(1, std::memory_order_release);
    EXPECT_EQ(velmora_client_stage(s.client, 0, p.data(), 10), VELMORA_ERROR_CLOSED);
    EXPECT_EQ(s.out->sample(0, 0), 7.0f);
    EXPECT_EQ(velmora_client_publish(s.client, 10), VELMORA_ERROR_CLOSED);
    EXPECT_EQ(write_index_of(*s.out), 0u);
}

} // namespace
