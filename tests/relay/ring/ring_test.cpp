// SPDX-License-Identifier: MIT
// The out ring's consumer step and ring creation/release.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "ring/in_ring_produce.h"
#include "log/relay_log.h"
#include "ring/ring.h"

namespace {

using relay::ring_header;

struct Ring {
    ring_header* h = nullptr;
    int fd = -1;
    uint32_t cap = 0;
    explicit Ring(uint32_t capacity) : cap(capacity) {
        EXPECT_EQ(relay::ring_create(capacity, 48000, &h, &fd), 0);
    }
    ~Ring() {
        if (h) relay::ring_release(h, cap);
        if (fd >= 0) close(fd);
    }
    // Puts frame index i into slot i % capacity, as producers do, and
    // publishes write_index.
    void produce(uint32_t from, uint32_t count) {
        float* area = relay::ring_frames(h);
        for (uint32_t k = 0; k < count; ++k) {
            uint32_t i = from + k;
            area[(i % cap) * 2] = left_of(i);
            area[(i % cap) * 2 + 1] = right_of(i);
        }
        h->write_index.store(from + count, std::memory_order_release);
    }
    // Never zero, so a frame taken from a slot nobody wrote shows.
    static float left_of(uint32_t i) { return static_cast<float>(1 + i % 100000); }
    static float right_of(uint32_t i) { return -static_cast<float>(1 + i / 100000 % 100000); }
};

TEST(RingCreate, HeaderSizeAndSeals) {
    Ring r(relay::OUT_RING_FRAMES);
    ASSERT_NE(r.h, nullptr);
    struct stat st;
    ASSERT_EQ(fstat(r.fd, &st), 0);
    EXPECT_EQ(st.st_size, 76 + 12000 * 8);
    const auto* b = reinterpret_cast<const uint8_t*>(r.h);
    // Magic stored little-endian: 'G' first.
    EXPECT_EQ(b[0], 'G');
    EXPECT_EQ(b[3], 'V');
    EXPECT_EQ(r.h->version, 1u);
    EXPECT_EQ(r.h->capacity, 12000u);
    EXPECT_EQ(r.h->rate.load(), 48000);
    EXPECT_EQ(r.h->channels, 2u);
    for (size_t i = 20; i < 76; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
    // A client can neither shrink nor grow the file under our mapping.
    EXPECT_NE(ftruncate(r.fd, 100), 0);
    EXPECT_NE(ftruncate(r.fd, 1 << 20), 0);
    int seals = fcntl(r.fd, F_GET_SEALS);
    EXPECT_TRUE(seals & F_SEAL_SHRINK);
    EXPECT_TRUE(seals & F_SEAL_GROW);
    EXPECT_EQ(fcntl(r.fd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(RingRelease, MarksClosedAndKeepsWakeSeq) {
    ring_header* h = nullptr;
    int fd = -1;
    ASSERT_EQ(relay::ring_create(64, 44100, &h, &fd), 0);
    relay::ring_wake(h);
    relay::ring_wake(h);
    // A second mapping, as the client holds it, outlives the release.
    void* client = mmap(nullptr, relay::ring_bytes(64), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(client, MAP_FAILED);
    relay::ring_release(h, 64);
    auto* ch = static_cast<const ring_header*>(client);
    EXPECT_EQ(ch->closed.load(), 1u);
    EXPECT_EQ(ch->wake_seq.load(), 2u);
    munmap(client, relay::ring_bytes(64));
    close(fd);
}

struct ConsumeCase {
    const char* name;
    uint32_t capacity;
    uint32_t read_index;    // start
    uint32_t fill;          // frames the client has published
    int32_t requested;
    uint32_t expect_copied;
};

class ConsumeStep : public ::testing::TestWithParam<ConsumeCase> {};

TEST_P(ConsumeStep, CopiesZeroFillsAndPublishes) {
    const ConsumeCase& c = GetParam();
    Ring r(c.capacity);
    r.h->read_index.store(c.read_index);
    r.produce(c.read_index, c.fill);
    const uint32_t seq = r.h->wake_seq.load();

    std::vector<float> dst(static_cast<size_t>(c.requested) * 2, 123.0f);
    auto got = relay::out_ring_consume(r.h, c.capacity, dst.data(), c.requested);

    EXPECT_EQ(got.available, c.fill);
    EXPECT_EQ(got.copied, c.expect_copied);
    EXPECT_EQ(r.h->read_index.load(), c.read_index + c.expect_copied);
    EXPECT_EQ(r.h->wake_seq.load(), seq + 1);
    for (uint32_t k = 0; k < static_cast<uint32_t>(c.requested); ++k) {
        if (k < c.expect_copied) {
            uint32_t i = c.read_index + k;
            ASSERT_EQ(dst[k * 2], Ring::left_of(i)) << "frame " << k;
            ASSERT_EQ(dst[k * 2 + 1], Ring::right_of(i)) << "frame " << k;
        } else {
            ASSERT_EQ(dst[k * 2], 0.0f) << "frame " << k;
            ASSERT_EQ(dst[k * 2 + 1], 0.0f) << "frame " << k;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConsumeStep,
    ::testing::Values(ConsumeCase{"empty_ring_is_all_silence", 12000, 0, 0, 192, 0},
                      ConsumeCase{"short_ring_then_silence", 12000, 0, 100, 192, 100},
                      ConsumeCase{"full_request", 12000, 500, 4000, 192, 192},
                      ConsumeCase{"across_the_end_in_two_pieces", 12000, 11900, 300, 192, 192},
                      ConsumeCase{"odd_capacity_across_the_end", 97, 90, 50, 40, 40},
                      ConsumeCase{"write_wrapped_past_2_32", 12000, 0xFFFFFF00u, 0x200, 192, 192},
                      // 2^32 is not a multiple of 12000: after index 0xFFFFFFFF
                      // (slot 11295) comes index 0 in slot 0.
                      ConsumeCase{"read_across_the_index_wrap", 12000, 0xFFFFFF80u, 4000, 192, 192},
                      ConsumeCase{"block_ends_at_the_index_wrap", 12000, 0xFFFFFF40u, 192, 192, 192},
                      ConsumeCase{"short_ring_across_the_index_wrap", 12000, 0xFFFFFFF0u, 100, 192, 100},
                      ConsumeCase{"odd_capacity_across_the_index_wrap", 97, 0xFFFFFFF0u, 30, 30, 30},
                      ConsumeCase{"request_larger_than_capacity", 64, 10, 64, 200, 64},
                      ConsumeCase{"zero_frames", 12000, 7, 10, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Playback going on across the wrap: a producer keeps the ring filled and
// every frame of every block comes out as the one with its index.
TEST(ConsumeAcrossTheWrap, EveryFrameOfAStreamInOrder) {
    for (uint32_t capacity : {12000u, 9600u, 97u}) {
        SCOPED_TRACE(capacity);
        Ring r(capacity);
        const uint32_t start = 0xFFFFFFFFu - 2000;
        r.h->read_index.store(start);
        r.h->write_index.store(start);
        const uint32_t keep = capacity < 4000 ? capacity / 3 : 4000;  // below 2^32 % capacity: no slot is reused early
        uint32_t next = start;  // next frame index to expect
        std::vector<float> dst(192 * 2);
        for (int block = 0; block < 250; ++block) {
            const uint32_t fill = r.h->write_index.load() - r.h->read_index.load();
            if (fill < keep) r.produce(r.h->write_index.load(), keep - fill);
            const int32_t n = 1 + block % 192;
            auto got = relay::out_ring_consume(r.h, capacity, dst.data(), n);
            ASSERT_EQ(got.copied, static_cast<uint32_t>(n) < keep ? static_cast<uint32_t>(n) : keep);
            for (uint32_t k = 0; k < got.copied; ++k, ++next) {
                ASSERT_EQ(dst[k * 2], Ring::left_of(next)) << "index " << next;
                ASSERT_EQ(dst[k * 2 + 1], Ring::right_of(next)) << "index " << next;
            }
        }
        EXPECT_LT(next, start) << "the stream did not pass the wrap";
    }
}

// The relay's in ring producer places captured frames by the same rule, so a
// client reading slot i % capacity gets every frame across the wrap.
TEST(InRingProduceAcrossTheWrap, EachFrameInTheSlotOfItsIndex) {
    for (uint32_t capacity : {9600u, 8820u, 97u}) {
        SCOPED_TRACE(capacity);
        Ring r(capacity);
        const uint32_t start = 0xFFFFFFFFu - 100;
        r.h->write_index.store(start);
        r.h->read_index.store(start);
        const relay::capture_format stereo_float{48000, 2, AAUDIO_FORMAT_PCM_FLOAT};
        std::vector<float> block(2 * 30);
        uint32_t w = start;
        for (int b = 0; b < 10; ++b) {
            for (uint32_t k = 0; k < 30; ++k) {
                block[k * 2] = Ring::left_of(w + k);
                block[k * 2 + 1] = Ring::right_of(w + k);
            }
            relay::in_ring_produce(r.h, capacity, block.data(), 30, stereo_float);
            ASSERT_EQ(r.h->write_index.load(), w + 30);
            const float* area = relay::ring_frames(r.h);
            for (uint32_t k = 0; k < 30; ++k) {
                const uint32_t slot = (w + k) % capacity;
                ASSERT_EQ(area[slot * 2], Ring::left_of(w + k)) << "index " << w + k;
                ASSERT_EQ(area[slot * 2 + 1], Ring::right_of(w + k)) << "index " << w + k;
            }
            w += 30;
            r.h->read_index.store(w);  // the client took them
        }
        EXPECT_LT(w, start) << "the stream did not pass the wrap";
    }
}

// A client that reads nothing for a while: the relay fills its in ring only
// up to ring_max_fill (4096 of 9600 frames at 48 kHz), since across the
// index wrap a slot comes round that soon, and the client then reads every
// frame it was given in order, none overwritten.
TEST(InRingProduceAcrossTheWrap, FullRingKeepsEveryFrame) {
    struct Case {
        uint32_t capacity, max_fill;
    } cases[] = {{9600, 4096}, {8820, 6556}, {1600, 896}, {4096, 4096}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capacity);
        EXPECT_EQ(relay::ring_max_fill(c.capacity), c.max_fill);
        Ring r(c.capacity);
        const uint32_t start = 0u - c.capacity / 2;  // the wrap inside the full ring
        r.h->write_index.store(start);
        r.h->read_index.store(start);
        const relay::capture_format stereo_float{48000, 2, AAUDIO_FORMAT_PCM_FLOAT};
        std::vector<float> block(2 * 192);
        uint32_t next = start;  // index of the next captured frame
        for (uint32_t b = 0; b < c.capacity / 192 + 2; ++b) {
            for (uint32_t k = 0; k < 192; ++k) {
                block[k * 2] = Ring::left_of(next + k);
                block[k * 2 + 1] = Ring::right_of(next + k);
            }
            relay::in_ring_produce(r.h, c.capacity, block.data(), 192, stereo_float);
            next += 192;
        }
        const uint32_t kept = r.h->write_index.load() - start;
        EXPECT_EQ(kept, c.max_fill);
        EXPECT_GT(r.h->underruns.load(), 0u) << "the frames that did not fit were not counted";
        const float* area = relay::ring_frames(r.h);
        for (uint32_t k = 0; k < kept; ++k) {
            const uint32_t i = start + k, slot = i % c.capacity;
            ASSERT_EQ(area[slot * 2], Ring::left_of(i)) << "index " << i << " overwritten";
            ASSERT_EQ(area[slot * 2 + 1], Ring::right_of(i)) << "index " << i << " overwritten";
        }
    }
}

// Whatever a client writes into read_index, the relay puts at most a block
// into the ring, inside it: a fill beyond the bound (up to the capacity and
// past it) leaves no room, nothing is written.
TEST(InRingProduceHostile, FillBeyondTheBoundTakesNothing) {
    Ring r(9600);
    const relay::capture_format stereo_float{48000, 2, AAUDIO_FORMAT_PCM_FLOAT};
    std::vector<float> block(2 * 192, 0.5f);
    for (uint32_t fill : {4096u, 9000u, 9600u, 20000u, 0x80000000u}) {
        SCOPED_TRACE(fill);
        r.h->write_index.store(7 + fill);
        r.h->read_index.store(7);
        relay::in_ring_produce(r.h, 9600, block.data(), 192, stereo_float);
        EXPECT_EQ(r.h->write_index.load(), 7 + fill);
    }
}

TEST(ConsumeHostile, FillAboveCapacityStaysInsideTheRing) {
    // The client claims more frames than the ring holds and wrote another
    // capacity into the header: we read at most our capacity, inside the area.
    Ring r(64);
    r.h->capacity = 1000000;
    r.h->read_index.store(5);
    r.h->write_index.store(5 + 100000);
    std::vector<float> dst(256 * 2);
    auto got = relay::out_ring_consume(r.h, 64, dst.data(), 256);
    EXPECT_EQ(got.copied, 64u);
    EXPECT_EQ(r.h->read_index.load(), 5u + 64u);
    // Read ahead of write: the uint32 fill is huge, still bounded.
    r.h->read_index.store(1000);
    r.h->write_index.store(10);
    got = relay::out_ring_consume(r.h, 64, dst.data(), 32);
    EXPECT_EQ(got.copied, 32u);
}

}  // namespace
