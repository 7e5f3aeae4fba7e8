// SPDX-License-Identifier: MIT
// Staged writing of the out ring (velmora_client_stage, velmora_client_publish):
// frames may be written again while unread, never reach a slot that still
// holds an unread frame, and write_index only moves forward, at most a ring
// ahead. Where staged frames land, and that the relay sees them only once
// published, is in ring_write_test.cpp with the positions of the plain write.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "ring_frames.h"
#include "served_client.h"

using namespace wire_bytes;

namespace {

uint32_t write_index_of(TestRing &ring) { return ring.u32(ring::write_index).load(std::memory_order_acquire); }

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

// The end is the reuse bound, 2^32 mod 12000 = 11296 frames ahead, not a
// whole ring (ring_max_fill_test.cpp).
TEST(StagedWrite, CopyEndsTheReuseBoundAheadOfTheRelaysReadIndex) {
    ServedClient s;
    set_indices(*s.out, 5000, 5000);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    std::vector<float> p = pattern(12500, 1.0f);
    EXPECT_EQ(velmora_client_stage(s.client, 5000, p.data(), 12500), 11296);
    expect_frames_at(*s.out, 5000, std::vector<float>(p.begin(), p.begin() + 2 * 11296));

    // Further on, each start is bounded by the same end: read_index + 11296.
    std::vector<float> q = pattern(100, 90000.0f);
    EXPECT_EQ(velmora_client_stage(s.client, 5000 + 11286, q.data(), 100), 10);
    EXPECT_EQ(velmora_client_stage(s.client, 5000 + 11296, q.data(), 100), 0);
    EXPECT_EQ(velmora_client_stage(s.client, 5000 + 30000, q.data(), 100), 0);
    expect_frames_at(*s.out, 5000, std::vector<float>(p.begin(), p.begin() + 2 * 11286));
    expect_frames_at(*s.out, 5000 + 11286, std::vector<float>(q.begin(), q.begin() + 2 * 10));

    // Once the relay has read 400, 400 more fit.
    ASSERT_EQ(velmora_client_publish(s.client, 5000 + 11296), VELMORA_OK);
    ASSERT_EQ(s.out->consume(400), 400u);
    EXPECT_EQ(velmora_client_stage(s.client, 5000 + 11296, q.data(), 100), 100);
    expect_frames_at(*s.out, 5000 + 11296, q);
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

TEST(StagedWrite, PublishNeverGoesBackNorBeyondTheReuseBound) {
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
        {400 + 11297, VELMORA_ERROR_INVALID_ARGUMENT, 1000}, // one past the reuse bound ahead of read_index
        {1000, VELMORA_OK, 1000},                           // where it is
        {400 + 11296, VELMORA_OK, 400 + 11296},             // the reuse bound queued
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
