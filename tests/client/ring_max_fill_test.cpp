// SPDX-License-Identifier: MIT
// The most a writer may keep queued (velmora_ring_max_fill), and the
// library's writers kept at it across the 32-bit index wrap, where a slot
// comes round after 2^32 mod capacity frames rather than a whole ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ring_frames.h"
#include "served_client.h"

using namespace wire_bytes;

namespace {

// Whether the frames of indices first .. first + span - 1 all lie in slots of
// their own.
bool slots_distinct(uint32_t first, uint32_t span, uint32_t capacity) {
    std::vector<bool> used(capacity);
    for (uint32_t k = 0; k < span; ++k) {
        uint32_t s = slot_of(first + k, capacity);
        if (used[s]) return false;
        used[s] = true;
    }
    return true;
}

struct MaxFillCase {
    uint32_t capacity;
    uint32_t max_fill;
};

TEST(RingMaxFill, TableOfCapacities) {
    const MaxFillCase cases[] = {
        {12000, 11296},            // the out ring
        {9600, 4096},              // the in ring at 48 kHz
        {8820, 6556},              // the in ring at 44.1 kHz
        {11296, 2176},             // 2^32 = 380220 * 11296 + 2176
        {1, 1},                    // every index in the one slot
        {2, 2},
        {4096, 4096},              // powers of two divide 2^32: seamless
        {1u << 31, 1u << 31},
        {3, 1},
        {0x80000001u, 0x7FFFFFFFu}, // more than half the index space
        {0xFFFFFFFFu, 1},
        {0, 0},                    // no ring, no room
    };
    for (const MaxFillCase &c : cases)
        EXPECT_EQ(velmora_ring_max_fill(c.capacity), c.max_fill) << "capacity " << c.capacity;
}

// The bound by its definition: a fill of max_fill is safe wherever the
// indices stand (the wrap inside the span or not), and one frame more puts
// two queued frames into one slot somewhere.
TEST(RingMaxFill, SafeEverywhereAndOneMoreCollides) {
    for (uint32_t capacity = 1; capacity <= 300; ++capacity) {
        SCOPED_TRACE("capacity " + std::to_string(capacity));
        const uint32_t m = velmora_ring_max_fill(capacity);
        ASSERT_GE(m, 1u);
        ASSERT_LE(m, capacity);
        bool one_more_collides = false;
        // Every start from a ring and a span before the wrap to just past it,
        // and a stretch far from it.
        for (uint32_t back = 2 * capacity + 1; back > 0; --back) {
            const uint32_t first = 0u - back;
            ASSERT_TRUE(slots_distinct(first, m, capacity)) << "first " << first;
            one_more_collides = one_more_collides || !slots_distinct(first, m + 1, capacity);
        }
        for (uint32_t first = 1000; first < 1000 + capacity; ++first)
            ASSERT_TRUE(slots_distinct(first, m, capacity)) << "first " << first;
        EXPECT_TRUE(one_more_collides) << "max_fill " << m << " is not the largest safe fill";
    }
}

enum class Writer { write, write_to_goal, stage_and_publish };

struct FullRingCase {
    const char *label;
    Writer writer;
    uint32_t capacity;
    uint32_t chunk; // frames the relay takes per step
};

// A client kept as full as the library lets it while the relay takes a
// chunk at a time, the indices starting a little more than a ring before
// 2^32: every frame comes out once and in order, the fill never passes
// velmora_ring_max_fill.
class FullRingAcrossTheWrap : public ::testing::TestWithParam<FullRingCase> {};

TEST_P(FullRingAcrossTheWrap, EveryFrameReadBackInOrder) {
    const FullRingCase &c = GetParam();
    ServedClient s(c.capacity);
    s.out->set_serving(99999, 576, 192); // a target beyond any ring: write_to_goal goes as far as allowed
    const uint32_t start = 0u - (c.capacity + 1234);
    set_indices(*s.out, start, start);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    const uint32_t limit = velmora_ring_max_fill(c.capacity);

    const uint32_t total = 3 * c.capacity;
    const std::vector<float> p = pattern(total, 1.0f);
    std::vector<float> played;
    uint32_t written = 0;
    uint32_t staged_to = start;
    uint32_t highest_fill = 0;
    while (played.size() / 2 < total) {
        if (written < total) {
            const float *src = p.data() + std::size_t{written} * 2;
            const uint32_t n = total - written;
            int32_t took = 0;
            switch (c.writer) {
            case Writer::write: took = velmora_client_write(s.client, src, n); break;
            case Writer::write_to_goal: took = velmora_client_write_to_goal(s.client, src, n); break;
            case Writer::stage_and_publish:
                took = velmora_client_stage(s.client, staged_to, src, n);
                if (took > 0) {
                    staged_to += static_cast<uint32_t>(took);
                    EXPECT_EQ(velmora_client_publish(s.client, staged_to), VELMORA_OK);
                }
                break;
            }
            ASSERT_GE(took, 0);
            written += static_cast<uint32_t>(took);
        }
        const uint32_t fill = s.out->u32(ring::write_index).load() - s.out->u32(ring::read_index).load();
        highest_fill = std::max(highest_fill, fill);
        ASSERT_LE(fill, limit) << "after " << written << " frames";
        ASSERT_GT(s.out->consume(c.chunk, &played), 0u) << "nothing queued after " << written << " frames";
    }
    EXPECT_EQ(highest_fill, limit) << "the writer did not keep the ring full";
    EXPECT_LT(s.out->u32(ring::read_index).load(), start) << "the indices did not pass 2^32";
    ASSERT_EQ(played.size(), p.size());
    for (uint32_t k = 0; k < total; ++k) {
        ASSERT_EQ(played[2 * k], p[2 * k]) << "frame " << k << " of " << total;
        ASSERT_EQ(played[2 * k + 1], p[2 * k + 1]) << "frame " << k << " of " << total;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writers, FullRingAcrossTheWrap,
    ::testing::Values(FullRingCase{"write", Writer::write, 12000, 192},
                      FullRingCase{"write_to_goal", Writer::write_to_goal, 12000, 192},
                      FullRingCase{"stage_and_publish", Writer::stage_and_publish, 12000, 192},
                      FullRingCase{"write_odd_chunks", Writer::write, 12000, 77},
                      FullRingCase{"write_ring_of_4096", Writer::write, 4096, 192}, // seamless: the whole ring
                      FullRingCase{"stage_ring_of_9600", Writer::stage_and_publish, 9600, 100}),
    [](const auto &i) { return std::string(i.param.label); });

// The room the library reports and publishes against is the same bound.
TEST(RingMaxFill, RoomAndPublishStopAtTheBound) {
    ServedClient s;
    const uint32_t start = 0u - 5000;
    set_indices(*s.out, start, start);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    EXPECT_EQ(velmora_client_out_room(s.client), 11296u);
    EXPECT_EQ(velmora_client_publish(s.client, start + 11297), VELMORA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(velmora_client_stage(s.client, start, nullptr, 12000), 11296);
    EXPECT_EQ(velmora_client_publish(s.client, start + 11296), VELMORA_OK);
    EXPECT_EQ(velmora_client_out_room(s.client), 0u);
    EXPECT_EQ(velmora_client_wait(s.client, VELMORA_WAIT_OUT_ROOM, 12000, 0), VELMORA_ERROR_TIMEOUT);
}

} // namespace
