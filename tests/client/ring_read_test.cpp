// SPDX-License-Identifier: MIT
// Reading capture frames from the in ring.
#include <gtest/gtest.h>

#include <vector>

#include "served_client.h"

using namespace wire_bytes;

namespace {

// The relay's producer step: frame k of the stream goes to slot (w + k) mod capacity.
void produce(TestRing &ring, uint32_t n, float base) {
    // Relaxed is enough, since in these tests only this thread moves write_index.
    uint32_t w = ring.u32(ring::write_index).load(std::memory_order_relaxed);
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t s = slot_of(w + k, ring.capacity());
        ring.sample(s, 0) = base + static_cast<float>(k);
        ring.sample(s, 1) = -(base + static_cast<float>(k));
    }
    // The release store comes after the samples, so a reader that acquires the new index also sees
    // the frames; the wake follows, so a woken reader finds the index already moved.
    ring.u32(ring::write_index).store(w + n, std::memory_order_release);
    ring.bump_and_wake();
}

// The right channel is the negated left, so swapped channels show up as well as lost or reordered
// frames. The size check comes first because the loop indexes got directly.
void expect_stream(const std::vector<float> &got, uint32_t n, float base) {
    ASSERT_GE(got.size(), std::size_t{n} * 2);
    for (uint32_t k = 0; k < n; ++k) {
        ASSERT_EQ(got[2 * k], base + static_cast<float>(k)) << "frame " << k;
        ASSERT_EQ(got[2 * k + 1], -(base + static_cast<float>(k))) << "frame " << k;
    }
}

struct ReadCase {
    const char *label;
    uint32_t start;  // both indices before the capture
    uint32_t frames; // captured
    uint32_t piece;  // read in pieces of this size
};

class CaptureRead : public ::testing::TestWithParam<ReadCase> {};

// Both indices are set to the same start before connecting, so the ring begins empty at that
// position. Reading must then hand over each frame once and move read_index by the same count.
TEST_P(CaptureRead, FramesComeOutInOrderAndSlotsAreReleased) {
    const ReadCase &c = GetParam();
    ServedClient s(12000, 9600, 48000);
    s.in->u32(ring::write_index).store(c.start);
    s.in->u32(ring::read_index).store(c.start);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    produce(*s.in, c.frames, 10.0f);
    EXPECT_EQ(velmora_client_in_available(s.client), static_cast<int32_t>(c.frames));

    std::vector<float> got;
    std::vector<float> buf(std::size_t{c.piece} * 2);
    // Reads until nothing is queued: 300 frames in pieces of 64 need at least five reads, the last
    // with 44 or fewer, so only the n frames returned are kept from buf.
    for (;;) {
        int32_t n = velmora_client_read(s.client, buf.data(), c.piece);
        ASSERT_GE(n, 0);
        if (n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + 2 * n);
    }
    EXPECT_EQ(got.size(), std::size_t{c.frames} * 2);
    expect_stream(got, c.frames, 10.0f);
    // The sum wraps like the index itself: 2^32 - 50 plus 200 frames gives 150.
    EXPECT_EQ(s.in->u32(ring::read_index).load(std::memory_order_acquire), c.start + c.frames);
    EXPECT_EQ(velmora_client_in_available(s.client), 0);
}

// From 9500, 300 frames fill slots 9500..9599, then 0..199. At the index wrap the slots jump
// early, as 2^32 mod 9600 is 4096: the first 50 frames lie in 4046..4095, the next 150 in 0..149.
INSTANTIATE_TEST_SUITE_P(Positions, CaptureRead,
                         ::testing::Values(ReadCase{"simple", 0, 480, 1000},
                                           ReadCase{"across_ring_end", 9600 - 100, 300, 64},
                                           ReadCase{"full_ring", 5000, 9600, 9600},
                                           ReadCase{"index_wraps_2_32", 0xFFFFFFFFu - 49, 200, 33}),
                         [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.label); });

// The buffer has room for all 50000 claimed frames, so the count of 9600 comes from the ring's
// capacity and not from the caller's limit. read_index moves by what was read, not up to the
// claimed index.
TEST(CaptureRead, HostileWriteIndexIsBoundedByCapacity) {
    ServedClient s(12000, 9600, 48000);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    s.in->u32(ring::write_index).store(50000, std::memory_order_release); // claims 50000 frames
    EXPECT_EQ(velmora_client_in_available(s.client), 9600);
    std::vector<float> buf(50000 * 2);
    EXPECT_EQ(velmora_client_read(s.client, buf.data(), 50000), 9600);
    EXPECT_EQ(s.in->u32(ring::read_index).load(), 9600u);
}

TEST(CaptureRead, RateFollowsTheHeader) {
    ServedClient s(12000, 9600, 48000);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    EXPECT_EQ(velmora_client_in_rate(s.client), 48000);
    s.in->i32(ring::rate).store(44100, std::memory_order_release); // capture format changed
    EXPECT_EQ(velmora_client_in_rate(s.client), 44100);
}

// Closing does not discard queued frames: the first read still returns the 10, and only the read
// that finds the ring empty reports CLOSED.
TEST(CaptureRead, ReleasedRingStillGivesWhatIsQueued) {
    ServedClient s(12000, 9600, 48000);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    produce(*s.in, 10, 1.0f);
    s.in->u32(ring::closed).store(1, std::memory_order_release);
    std::vector<float> buf(20 * 2);
    EXPECT_EQ(velmora_client_read(s.client, buf.data(), 20), 10);
    EXPECT_EQ(velmora_client_read(s.client, buf.data(), 20), VELMORA_ERROR_CLOSED);
}

} // namespace
