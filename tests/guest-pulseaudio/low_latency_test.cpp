// SPDX-License-Identifier: MIT
// A client that asks the least latency gets the sink's floor: pacat
// --latency-msec=5 pulls the sink down to the relay's device buffer plus
// two bursts (16 ms on the host engine's 4 ms bursts and 8 ms device
// buffer), and what it plays reaches the relay's output whole and in order.
// The latency `pactl list sinks` prints meanwhile lies between the device's
// least fill and that floor with the device's buffer on top.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <thread>

#include "guest_daemon.h"

using namespace guest_pa;

namespace {

constexpr double kBurstMs = 4.0, kDeviceMs = 8.0;
constexpr double kFloorMs = kDeviceMs + 2 * kBurstMs;

struct PactlLatency {
    double latency_ms, configured_ms;
};

std::vector<PactlLatency> sink_latencies(test_support::PulseDaemon& d) {
    std::vector<PactlLatency> out;
    auto r = d.pactl({"list", "sinks"}, 10s);
    static const std::regex re(R"(Latency: (\d+) usec, configured (\d+) usec)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it)
        out.push_back({std::stod((*it)[1]) / 1000.0, std::stod((*it)[2]) / 1000.0});
    return out;
}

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
        for (const PactlLatency& p : sink_latencies(g.daemon()))
            if (p.configured_ms > 0) seen.push_back(p);
    }
    std::optional<int> code = pacat.wait(60s);
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(*code, 0) << pacat.stderr_text();
    ASSERT_TRUE(g.stop_after_last_frame(kFrames, &why)) << why;

    bool found = false;
    for (const std::string& wav : output_wavs(g.relay().output_dir())) {
        std::vector<float> out;
        int ch = 0, rate = 0;
        if (!test_support::read_wav(wav, &out, &ch, &rate) || ch != 2) continue;
        std::vector<int64_t> frames;
        size_t silent_inside = 0;
        for (size_t i = 0; i < out.size() / 2; ++i) {
            int64_t k = counting_frame(out[2 * i], out[2 * i + 1]);
            if (k >= 0) frames.push_back(k);
            else if (!frames.empty() && frames.size() < size_t(kFrames)) ++silent_inside;
        }
        if (frames.empty()) continue;
        found = true;
        for (size_t i = 0; i < frames.size(); ++i)
            ASSERT_EQ(frames[i], static_cast<int64_t>(i)) << wav << ": out of order at " << i << " of " << frames.size();
        ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames)) << wav << ": frames lost at the end";
        // Gaps would be underruns: a loaded machine may have some, so they
        // are recorded rather than judged.
        RecordProperty("silent_frames_inside", static_cast<int>(silent_inside));
    }
    EXPECT_TRUE(found) << "no counting frame reached the relay\n" << g.daemon().log();

    // While the play ran the sink was at its floor, and its figure within
    // what the ring and the device can hold there.
    size_t at_floor = 0, outside = 0;
    for (const PactlLatency& p : seen) {
        if (p.configured_ms < kFloorMs - 0.5) ADD_FAILURE() << "configured " << p.configured_ms << " ms, below the floor";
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
