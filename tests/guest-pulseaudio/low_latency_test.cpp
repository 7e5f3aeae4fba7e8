// SPDX-License-Identifier: MIT
// A client that asks the least latency gets the sink's floor: pacat
// --latency-msec=5 pulls the sink down to the relay's device buffer plus
// two bursts, and what it plays reaches the relay's output whole and in
// order. The sink asks the relay for one burst of device buffer; the host
// engine's device runs dry at once with it (its callbacks come when the
// buffer is empty, a moment late), and the relay grows it to two: the floor
// is 12 ms on the host engine's 4 ms bursts until then, 16 ms after. The
// latency `pactl list sinks` prints meanwhile lies between the device's
// least fill and that floor with the device's buffer on top.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "guest_daemon.h"

using namespace guest_pa;

namespace {

constexpr double kBurstMs = 4.0, kDeviceMs = 8.0;
constexpr double kLeastFloorMs = kBurstMs + 2 * kBurstMs;  // a one-burst device buffer
constexpr double kFloorMs = kDeviceMs + 2 * kBurstMs;

TEST(GuestLowLatency, PacatAskingFiveMillisecondsGetsTheFloorWholeAndInOrder) {
    GuestDaemon g;
    std::string why;
    ASSERT_TRUE(g.start_relay(&why)) << why;
    // The guest sink only: the source keeps no stream of its own open here.
    ASSERT_TRUE(g.start_daemon(&why)) << why;
    constexpr int64_t kFrames = 4 * 48000;
    ASSERT_TRUE(write_counting_wav(g.file("count.wav"), kFrames));

    test_support::Process pacat;
    ASSERT_TRUE(g.daemon().start_client(&pacat, {PACAT_BIN, "--playback", std::string("--device=") + kSink,
                                                 "--latency-msec=5", "--file-format=wav", g.file("count.wav")}));
    std::vector<PactlLatency> seen;
    while (pacat.running()) {
        for (const PactlLatency& p : pactl_sink_latencies(g.daemon()))
            if (p.configured_ms > 0) seen.push_back(p);
    }
    std::optional<int> code = pacat.wait(60s);
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(*code, 0) << pacat.stderr_text();
    ASSERT_TRUE(g.stop_after_last_frame(kFrames, &why)) << why;

    const CountingPlay play = counting_play(g.relay().output_dir(), kFrames);
    EXPECT_TRUE(play.found) << "no counting frame reached the relay\n" << g.daemon().log();
    EXPECT_EQ(play.fault, "");
    // Gaps would be underruns: a loaded machine may have some, so they
    // are recorded rather than judged.
    RecordProperty("silent_frames_inside", static_cast<int>(play.gaps));

    // While the play ran the sink was at its floor, and its figure within
    // what the ring and the device can hold there.
    size_t at_floor = 0, outside = 0;
    for (const PactlLatency& p : seen) {
        if (p.configured_ms < kLeastFloorMs - 0.5)
            ADD_FAILURE() << "configured " << p.configured_ms << " ms, below the floor";
        if (p.configured_ms <= kFloorMs + 0.5) {
            ++at_floor;
            if (p.latency_ms < kDeviceMs - kBurstMs || p.latency_ms > kFloorMs + kDeviceMs + 1.0) ++outside;
        }
    }
    ASSERT_GT(at_floor, size_t{0}) << "the sink never went down to " << kFloorMs << " ms (" << seen.size()
                                   << " figures)";
    EXPECT_LE(outside, at_floor / 10) << outside << " of " << at_floor << " figures outside";
}

}  // namespace
