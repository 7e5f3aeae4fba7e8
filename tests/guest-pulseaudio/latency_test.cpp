// SPDX-License-Identifier: MIT
// The latency module-velmora-sink reports against when the relay's device
// really presented the audio (the host engine's presentation log).
//
// A libpulse client plays one-frame impulses and asks the stream's latency
// after each write that carried one (pulseaudio-module's impulse probe):
// that figure is built on the sink's PA_SINK_MESSAGE_GET_LATENCY, the same
// answer `pactl list sinks` prints, so the two agree with the truth within
// 2 ms (median) at a short and a long requested latency. The figures that
// `pactl list sinks` itself printed during the play must lie in the span
// the sink can have: between the device's fill and the configured latency
// plus the device buffer.
#include <gtest/gtest.h>

#include <cmath>

#include <algorithm>
#include <atomic>
#include <thread>

#include "guest_daemon.h"
#include "output_reader.h"
#include "reported_latency_player.h"

using namespace guest_pa;
using namespace latency;

namespace {

constexpr double kMedianBoundMs = 2.0;

struct LatencyCase {
    const char* name;
    int tlength_ms;
};
void PrintTo(const LatencyCase& c, std::ostream* os) { *os << c.name; }

class SinkLatency : public ::testing::TestWithParam<LatencyCase> {};

// With the device's mean fill in the sink's answer (not its fill at the
// moment asked) the medians were 3.3 ms above the truth at 20 ms and 4.2 ms
// below at 200 ms, drifting within a play: libpulse's smoother fits a line
// through the answers, and a sawtooth sampled at the phases clients ask
// bent it (step_clock.h).
TEST_P(SinkLatency, ReportedWithinTwoMillisecondsOfTheTruth) {
    GuestDaemon g;
    std::string why;
    ASSERT_TRUE(g.start_relay(&why)) << why;
    // The daemon and the player at real-time priority where allowed, as a
    // player that keeps pictures in step with the audio runs: at normal
    // priority beside a load, libpulse's own estimate wandered by 2 to 7 ms
    // while the sink's answers stayed right (sink_info_latency_test.cpp).
    g.set_high_priority(true);
    ASSERT_TRUE(g.start_daemon(&why)) << why;

    PulsePlayConfig play_config;
    play_config.high_priority = true;
    play_config.server = "unix:" + g.daemon().dir() + "/run/native";
    play_config.sink = kSink;
    play_config.tlength_ms = GetParam().tlength_ms;
    ImpulseTrain train(kRate / 2, int64_t(6.5 * kRate));

    std::atomic<bool> playing{true};
    std::vector<PactlLatency> pactl_seen;
    std::thread sampler([&] {
        while (playing.load()) {
            for (const PactlLatency& p : pactl_sink_latencies(g.daemon())) pactl_seen.push_back(p);
        }
    });
    ReportedPlay play = play_reporting_latency(play_config, train);
    playing.store(false);
    sampler.join();
    ASSERT_TRUE(play.error.empty()) << play.error << g.daemon().log();
    ASSERT_TRUE(g.daemon().stop());
    g.relay().stop();

    std::vector<LatencySample> samples;
    size_t unclear = 0;
    for (const std::string& wav : output_wavs(g.relay().output_dir())) {
        auto presented = presented_impulses(wav, wav.substr(0, wav.size() - 4) + ".presentation.csv", &why);
        if (presented.size() < 10) continue;
        size_t missing = 0;
        samples = latency_samples(play, presented, &missing, &unclear);
        EXPECT_LT(missing, size_t{3}) << wav;
    }
    ASSERT_GE(samples.size(), size_t{30}) << "the impulses were not found in the relay's output (" << unclear
                                          << " left out: their figure took over a millisecond to get)";
    std::vector<double> diff, truth;
    for (const LatencySample& s : samples) {
        diff.push_back(s.difference_ms());
        truth.push_back(s.true_ms);
    }
    const double median_diff = quantile(diff, 0.5);
    RecordProperty("median_true_ms", std::to_string(quantile(truth, 0.5)));
    RecordProperty("median_diff_ms", std::to_string(median_diff));
    EXPECT_LE(std::fabs(median_diff), kMedianBoundMs)
        << "median true " << quantile(truth, 0.5) << " ms, reported - true " << median_diff << " ms";

    // Device buffer 8 ms, burst 4 ms on the host engine: the sink holds at
    // least the device's least fill and at most the configured latency
    // with the device's buffer on top.
    ASSERT_FALSE(pactl_seen.empty());
    size_t outside = 0;
    for (const PactlLatency& p : pactl_seen)
        if (p.latency_ms < 4.0 || p.latency_ms > p.configured_ms + 8.0 + 1.0) ++outside;
    EXPECT_LE(outside, pactl_seen.size() / 10) << outside << " of " << pactl_seen.size() << " pactl figures outside";
}

INSTANTIATE_TEST_SUITE_P(Targets, SinkLatency,
                         ::testing::Values(LatencyCase{"short_20ms", 20}, LatencyCase{"long_200ms", 200}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
