// SPDX-License-Identifier: MIT
// A client that does anything it likes to its own rings while it is served
// (the whole mapping is writable on its side) must not hurt the relay or the
// other clients. Each scenario runs beside a well-behaved client playing a
// known pattern: afterwards the relay is alive, reports no sanitizer error,
// serves a new client, and the good client's output is the pattern, whole, in
// order and bit-exact, without an underrun the good client did not cause.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <limits>
#include <random>
#include <thread>

#include "pattern_client.h"
#include "relay_harness.h"

namespace {

using namespace relay_process;
using R = ClientRing;

constexpr uint32_t CTL_MIC_ON = 1;
// Frames are stereo floats, so a buffer for n frames holds 2 * n values. FRAMES + 1 is the
// smallest fill that cannot be real.
constexpr uint32_t FRAMES = 12000;  // out ring capacity

// What the hostile client does once it is served. `passed` waits until the
// relay's callbacks have run a while longer (counted on the good client).
struct Hostile {
    // A reference, so a scenario that replaces h.c.out or closes h.c acts on the test's own
    // client, although Hostile itself is passed by value.
    RawClient& c;
    const std::function<void(uint32_t callbacks)>& passed;
};

// Stores straight into the shared header at a byte offset, bypassing the ring's write(), while the
// relay may be reading the same word. The ring must still be mapped.
void scribble(ClientRing& r, size_t offset, uint32_t v) { r.store_u32(offset, v); }

// The fill is write minus read modulo 2^32. Here it becomes 0x80000000, which is huge as unsigned
// and negative as signed, so either reading of the difference is put to the test.
void far_apart(Hostile h) {
    scribble(h.c.out, R::WRITE_INDEX, h.c.out.u32(R::READ_INDEX) + 0x80000000u);
    h.passed(30);
}
// Write minus read is -5000, or 4294962296 as unsigned: a relay that only compared for "enough
// frames" would see plenty.
void read_ahead_of_write(Hostile h) {
    scribble(h.c.out, R::READ_INDEX, h.c.out.u32(R::WRITE_INDEX) + 5000);
    h.passed(30);
}
// A fill of 12001 against a capacity of 12000 hits the boundary exactly, where an off-by-one in a
// range check would show.
void fill_above_capacity(Hostile h) {
    scribble(h.c.out, R::WRITE_INDEX, h.c.out.u32(R::READ_INDEX) + FRAMES + 1);
    h.passed(30);
}
// The smallest step backwards: the unsigned fill is 4294967295.
void write_just_behind_read(Hostile h) {
    scribble(h.c.out, R::WRITE_INDEX, h.c.out.u32(R::READ_INDEX) - 1);
    h.passed(30);
}
// The write index wraps to 5744 and is numerically below the read index, yet the fill is still
// 6000 and valid. Between the two stores the relay may also see the new read index with the old
// write index.
void indices_near_wrap(Hostile h) {
    scribble(h.c.out, R::READ_INDEX, 0xFFFFFF00u);
    scribble(h.c.out, R::WRITE_INDEX, 0xFFFFFF00u + 6000);
    h.passed(30);
}
// Taking an index modulo this capacity would divide by zero. The 4000 frames of apparent fill give
// the relay a reason to read.
void capacity_zero(Hostile h) {
    scribble(h.c.out, R::CAPACITY, 0);
    scribble(h.c.out, R::WRITE_INDEX, h.c.out.u32(R::READ_INDEX) + 4000);
    h.passed(30);
}
// A fill of 11999 fits the real ring too, so the fill alone looks harmless; an index wrapped by
// the header's capacity instead of the real one would run off the mapping.
void capacity_huge(Hostile h) {
    scribble(h.c.out, R::CAPACITY, 0xFFFFFFFFu);
    scribble(h.c.out, R::WRITE_INDEX, h.c.out.u32(R::READ_INDEX) + 11999);
    h.passed(30);
}
// The fill of 3000 fits the real ring but not the capacity the header now claims, so the two
// disagree.
void capacity_one(Hostile h) {
    scribble(h.c.out, R::CAPACITY, 1);
    scribble(h.c.out, R::WRITE_INDEX, h.c.out.u32(R::READ_INDEX) + 3000);
    h.passed(30);
}
// Changes the format in mid-stream, first to plausible but wrong values, then to extremes: the
// rate becomes 0xFFFFFFFF and the channel count 0, both awkward in a division or a size.
void other_rate_and_channels(Hostile h) {
    scribble(h.c.out, R::RATE, 8000);
    scribble(h.c.out, R::CHANNELS, 64);
    h.passed(15);
    scribble(h.c.out, R::RATE, static_cast<uint32_t>(-1));
    scribble(h.c.out, R::CHANNELS, 0);
    h.passed(15);
}
void magic_and_version_scribbled(Hostile h) {
    scribble(h.c.out, R::MAGIC, 0xDEADBEEF);
    scribble(h.c.out, 4, 77);
    h.passed(30);
}
// As signed numbers, 0x80000000 is the lowest and 0x7FFFFFFF the highest, which provokes overflow
// in sums. The counters are set one step before they wrap to 0.
void relay_words_scribbled(Hostile h) {
    // Words only the relay writes: targets, counters, the futex word.
    for (size_t off : {R::TARGET_FILL, R::DEVICE_BUFFER, R::BURST}) scribble(h.c.out, off, 0x80000000u);
    for (size_t off : {R::UNDERRUNS, R::CALLBACKS, R::WAKE_SEQ}) scribble(h.c.out, off, 0xFFFFFFFFu);
    h.passed(30);
    for (size_t off : {R::TARGET_FILL, R::DEVICE_BUFFER, R::BURST}) scribble(h.c.out, off, 0x7FFFFFFFu);
    h.passed(15);
}
// Tries the plain flag values first, then ones that are neither 0 nor 1, since a test for "== 1"
// and a test for "not zero" disagree on those.
void closed_and_active_written(Hostile h) {
    scribble(h.c.out, R::CLOSED, 1);
    scribble(h.c.out, R::ACTIVE, 0);
    h.passed(15);
    scribble(h.c.out, R::CLOSED, 0xFFFFFFFFu);
    scribble(h.c.out, R::ACTIVE, 7);
    h.passed(15);
}
// Changes the indices between any two reads by the relay, so a value checked once and then loaded
// again may differ. The fixed seed repeats the sequence of values, not the interleaving of the
// threads.
void indices_flipped_by_racing_thread(Hostile h) {
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        std::mt19937 rng(11);
        while (!stop.load(std::memory_order_relaxed)) {
            scribble(h.c.out, R::WRITE_INDEX, rng());
            scribble(h.c.out, R::READ_INDEX, rng());
            if (rng() % 64 == 0) scribble(h.c.out, R::CAPACITY, rng());
        }
    });
    h.passed(50);
    stop.store(true);
    // Must come before the return, because the thread uses locals of this function and the ring. A
    // failed wait in passed() returns normally, so the join is still reached.
    flipper.join();
}
// The frames go in through write() with proper indices; only the samples are odd. Five values
// cycling over two channels put each value in both channels.
void not_a_number_frames(Hostile h) {
    std::vector<float> bad(2 * 4000);
    for (size_t i = 0; i < bad.size(); ++i) {
        static const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(), 1e30f, std::numeric_limits<float>::denorm_min()};
        bad[i] = odd[i % 5];
    }
    h.c.out.write(bad.data(), 4000);
    h.passed(30);
}
// Forty rounds write 480000 frames with only about 80 ms of sleep between them, far more than can
// be played in that time.
void streams_far_too_fast(Hostile h) {
    // Advances write_index by a whole ring every few milliseconds.
    std::vector<float> frames(2 * FRAMES, 0.5f);
    for (int i = 0; i < 40; ++i) {
        h.c.out.write(frames.data(), FRAMES);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    h.passed(10);
}
// Shrinking the file would make the relay fault with SIGBUS when it touches a mapped page beyond
// the new end; the seals are what rules that out.
void ftruncate_refused_by_seals(Hostile h) {
    const int fd = h.c.out.fd();
    const int seals = fcntl(fd, F_GET_SEALS);
    EXPECT_TRUE(seals & F_SEAL_SHRINK);
    EXPECT_TRUE(seals & F_SEAL_GROW);
    EXPECT_NE(ftruncate(fd, 0), 0) << "shrinking the ring under the relay's mapping";
    EXPECT_NE(ftruncate(fd, 76), 0);
    EXPECT_NE(ftruncate(fd, 1 << 20), 0);
    // And sealing cannot be undone or tightened into a write seal the relay never asked for.
    EXPECT_NE(fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE), 0);
    std::vector<float> frames(2 * 2000, 0.25f);
    h.c.out.write(frames.data(), 2000);
    h.passed(30);
}
void fallocate_punches_hole(Hostile h) {
    // Sealed against shrinking, but a hole can still be punched: the pages read back as zeros.
    const int fd = h.c.out.fd();
    // 6000 stereo float frames take 48000 bytes. The hole covers 65536 bytes from offset 4096, so
    // it takes out queued audio and leaves the first page alone.
    std::vector<float> frames(2 * 6000, 0.25f);
    h.c.out.write(frames.data(), 6000);
    (void)fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096, 65536);
    h.passed(30);
}
// Leaves with frames still queued. The relay's own mapping keeps the memory alive, whatever the
// client unmaps.
void unmapped_and_leaves(Hostile h) {
    std::vector<float> frames(2 * 6000, 0.25f);
    h.c.out.write(frames.data(), 6000);
    h.c.out = ClientRing{};  // unmaps and closes the descriptor
    h.c.in = ClientRing{};
    h.c.close();
    h.passed(30);
}
// The socket stays open, so the relay goes on serving rings that the client no longer touches, and
// must still cope with a control message.
void unmapped_but_stays(Hostile h) {
    h.c.out = ClientRing{};
    h.c.in = ClientRing{};
    h.passed(30);
    h.c.send_control(3);
    h.passed(10);
}
// The roles are reversed in this ring: the relay produces and the client owns the read index.
// Waiting ten callbacks lets capture get going before the index jumps.
void in_ring_read_ahead_of_write(Hostile h) {
    ASSERT_TRUE(h.c.in.mapped());
    h.c.send_control(CTL_MIC_ON);
    h.passed(10);
    scribble(h.c.in, R::READ_INDEX, h.c.in.u32(R::WRITE_INDEX) + 0x40000000u);
    h.passed(30);
}
void in_ring_write_index_and_capacity_scribbled(Hostile h) {
    ASSERT_TRUE(h.c.in.mapped());
    h.c.send_control(CTL_MIC_ON);
    h.passed(10);
    // Overwrites the index that the relay itself advances, 16 short of the wrap, while the header
    // also claims no capacity.
    scribble(h.c.in, R::WRITE_INDEX, 0xFFFFFFF0u);
    scribble(h.c.in, R::CAPACITY, 0);
    scribble(h.c.in, R::RATE, 0);
    h.passed(20);
    scribble(h.c.in, R::CAPACITY, 0xFFFFFFFFu);
    scribble(h.c.in, R::READ_INDEX, 0x12345678u);
    h.passed(20);
}
// Does not wait after switching the microphone on, so the flipping may overlap the start of
// capture as well as its running.
void in_ring_flipped_by_racing_thread(Hostile h) {
    ASSERT_TRUE(h.c.in.mapped());
    h.c.send_control(CTL_MIC_ON);
    std::atomic<bool> stop{false};
    std::thread flipper([&] {
        std::mt19937 rng(13);
        while (!stop.load(std::memory_order_relaxed)) {
            scribble(h.c.in, R::WRITE_INDEX, rng());
            scribble(h.c.in, R::READ_INDEX, rng());
            scribble(h.c.in, R::CLOSED, rng() % 2);
        }
    });
    h.passed(50);
    stop.store(true);
    flipper.join();
}
// No message switches the microphone off: the closed socket is the only sign that this consumer is
// gone.
void mic_on_then_unmaps_and_dies(Hostile h) {
    ASSERT_TRUE(h.c.in.mapped());
    h.c.send_control(CTL_MIC_ON);
    h.passed(10);
    h.c.in = ClientRing{};
    h.c.out = ClientRing{};
    h.c.close();
    h.passed(30);
}

struct Scenario {
    const char* name;
    // Puts FLAG_MIC in the hello; needed by every scenario that asserts a mapped in ring.
    bool mic;
    void (*act)(Hostile);
};

const Scenario scenarios[] = {
    {"IndicesFarApart", false, far_apart},
    {"ReadAheadOfWrite", false, read_ahead_of_write},
    {"FillAboveCapacity", false, fill_above_capacity},
    {"WriteJustBehindRead", false, write_just_behind_read},
    {"IndicesNearWrap", false, indices_near_wrap},
    {"HeaderCapacityZero", false, capacity_zero},
    {"HeaderCapacityHuge", false, capacity_huge},
    {"HeaderCapacityOne", false, capacity_one},
    {"OtherRateAndChannels", false, other_rate_and_channels},
    {"MagicAndVersionScribbled", false, magic_and_version_scribbled},
    {"RelayWordsScribbled", false, relay_words_scribbled},
    {"ClosedAndActiveWritten", false, closed_and_active_written},
    {"IndicesFlippedByRacingThread", false, indices_flipped_by_racing_thread},
    {"NotANumberFrames", false, not_a_number_frames},
    {"StreamsFarTooFast", false, streams_far_too_fast},
    {"FtruncateRefusedBySeals", false, ftruncate_refused_by_seals},
    {"FallocatePunchesHole", false, fallocate_punches_hole},
    {"UnmappedAndLeaves", false, unmapped_and_leaves},
    {"UnmappedButStays", true, unmapped_but_stays},
    {"InRingReadAheadOfWrite", true, in_ring_read_ahead_of_write},
    {"InRingWriteIndexAndCapacityScribbled", true, in_ring_write_index_and_capacity_scribbled},
    {"InRingFlippedByRacingThread", true, in_ring_flipped_by_racing_thread},
    {"MicOnThenUnmapsAndDies", true, mic_on_then_unmaps_and_dies},
};

class HostileRings : public ::testing::TestWithParam<Scenario> {};

// Each scenario gets a fresh relay, so damage from one cannot hide in or spill over into the next.
TEST_P(HostileRings, RelayAndWellBehavedClientUnharmed) {
    const Scenario& s = GetParam();
    Relay relay{RelayOptions{{"--log"}, {{"AAUDIO_HOST_CAPTURE", "tone:440"}}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();

    PatternClient good;
    ASSERT_TRUE(good.start(relay.socket_path(), 1));
    // The good client's stream is the first one the relay opened.
    ASSERT_TRUE(test_support::wait_until([&] { return good.callbacks() > 5; }, 20s));

    RawClient bad;
    Hello h;
    h.id = 2;
    h.name = "hostile";
    h.flags = s.mic ? FLAG_MIC : 0;
    ASSERT_TRUE(bad.handshake(relay.socket_path(), h));
    if (s.mic) {
        ASSERT_TRUE(bad.in.mapped()) << "the relay gave no microphone";
    }

    auto passed = [&](uint32_t n) {
        // Counted on the good client because the hostile ring's counters may be scribbled. The
        // unsigned difference stays right if the counter wraps. A failed assertion here leaves
        // only the lambda, and the scenario carries on.
        const uint32_t from = good.callbacks();
        ASSERT_TRUE(test_support::wait_until([&] { return good.callbacks() - from >= n; }, 30s))
            << "the relay's callbacks stopped";
    };
    const std::function<void(uint32_t)> passed_fn = passed;
    s.act(Hostile{bad, passed_fn});
    // Also runs after the scenarios that have closed the client themselves, so close() has to
    // tolerate being called twice.
    bad.close();
    ASSERT_TRUE(relay.wait_log("[2] gone", 30s)) << relay.log();

    ASSERT_TRUE(test_support::wait_until([&] { return good.finished(); }, 30s));
    good.join();
    const bool late = good.was_late();
    good.raw().close();
    ASSERT_TRUE(relay.wait_log("[1] gone", 30s));

    // Still serving.
    RawClient next;
    Hello hn;
    hn.id = 3;
    EXPECT_TRUE(next.handshake(relay.socket_path(), hn));
    next.close();
    ASSERT_TRUE(relay.wait_log("[3] gone", 30s));
    // Checked after the last client has gone, so that a relay dying during that cleanup is noticed
    // too.
    EXPECT_TRUE(relay.process().running()) << relay.log();

    const PatternCheck played = expect_pattern_intact(relay, 1, late);
    // Goes into the test report only and does not affect the result; it tells a gap the good
    // client caused from one it did not.
    RecordProperty("good_client_late", late ? 1 : 0);
    RecordProperty("silent_frames_inside", static_cast<int>(played.silent_inside));
}

// The scenario's name becomes part of the test name, so it must be unique and made of letters and
// digits, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Scenarios, HostileRings, ::testing::ValuesIn(scenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

}  // namespace
