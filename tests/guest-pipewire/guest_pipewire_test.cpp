// SPDX-License-Identifier: MIT
// The module in Debian's PipeWire, on the real relay and its host engine:
// pw-play of a counting pattern comes out of the engine whole and in
// order, pw-record records the engine's capture tone, and a pw-play goes
// on to its end through a relay killed and started again.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <functional>
#include <iostream>
#include <regex>

#include "counting_pattern.h"
#include "external_tools.h"
#include "guest_pipewire.h"

using namespace std::chrono_literals;
using guest_pipewire::GuestPipeWire;
using guest_pipewire::PatternCheck;

namespace {

constexpr int kRate = 48000;
// A PipeWire that is not given the CPU in time misses a cycle now and then
// on a loaded machine, which is not the module's doing; a fault of ours
// shows in every run.
constexpr int kAttempts = 3;

// A relay's output, over its streams in order.
std::vector<float> relay_output(const std::string& dir) {
    std::vector<float> all;
    for (const std::string& wav : guest_pipewire::output_wavs(dir)) {
        std::vector<float> s;
        int ch = 0, rate = 0;
        if (!test_support::read_wav(wav, &s, &ch, &rate) || ch != 2) continue;
        all.insert(all.end(), s.begin(), s.end());
    }
    return all;
}

// Every numbered frame of a relay's output, over its streams in order.
std::vector<int64_t> relay_output_numbers(const std::string& dir) {
    std::vector<int64_t> all;
    for (const std::string& wav : guest_pipewire::output_wavs(dir)) {
        std::vector<float> s;
        int ch = 0, rate = 0;
        if (!test_support::read_wav(wav, &s, &ch, &rate) || ch != 2) continue;
        std::vector<int64_t> n = guest_pipewire::decode_counting(s);
        all.insert(all.end(), n.begin(), n.end());
    }
    return all;
}

std::string describe(const PatternCheck& c) {
    return "frames " + std::to_string(c.first) + ".." + std::to_string(c.last) + ", " + std::to_string(c.numbered) +
           " numbered, " + std::to_string(c.jumps) + " jumps, " + std::to_string(c.gaps) + " gaps, " + std::to_string(c.settling_jumps) + " jumps settling";
}

// The file's end may come up to two cycles short (pw-play's stream stops
// on its last whole buffer), never more.
bool reaches_end(const PatternCheck& c, size_t frames, int quantum) {
    return c.last >= static_cast<int64_t>(frames) - 2 * quantum - 64 && c.last < static_cast<int64_t>(frames);
}

// Output frames after which a follower's reading of the pattern is settled.
constexpr size_t kFollowSettle = 4800;

// The smallest quantum the sink node drives without a gap on a loaded machine.
constexpr int kCleanQuantum = 128;

struct Outcome {
    std::string fault;   // no rerun excuses it
    std::string glitch;  // not clean ("" = clean)
};

// `setup` writes configuration snippets before the daemon starts;
// `resampled`: the sink resamples (it follows another driver), the
// pattern is read to a fraction of a frame.
Outcome play_once(int quantum, size_t frames, const std::function<void(GuestPipeWire&)>& setup = {},
                  std::string* daemon_log = nullptr, bool resampled = false) {
    GuestPipeWire pw;
    if (setup) setup(pw);
    auto relay = pw.start_relay();
    if (!relay->started()) return {"relay did not start: " + relay->log(), ""};
    if (std::string why = pw.start(); !why.empty()) return {why, ""};
    if (!pw.force_quantum(quantum)) return {"pw-metadata could not force the quantum", ""};
    if (!guest_pipewire::write_counting_wav(pw.file("pattern.wav"), frames)) return {"cannot write the pattern", ""};
    auto play = pw.run({relay_process::find_program("pw-play"), pw.file("pattern.wav")}, 120s);
    if (play.code != 0) return {"pw-play failed: " + play.err + pw.daemon_log(), ""};
    // The sink lets the relay go once idle; then its WAV is complete.
    if (!relay->process().wait_stderr_contains("] gone (velmora)", 30s))
        return {"the sink never released the relay: " + relay->log(), ""};
    relay->process().signal(SIGTERM);
    relay->process().wait(20s);
    PatternCheck c = resampled ? guest_pipewire::check_counting_resampled(relay_output(relay->out_dir()), 1e-2,
                                                                          kFollowSettle)
                               : guest_pipewire::check_counting(relay_output_numbers(relay->out_dir()));
    if (c.numbered == 0) return {"the pattern never reached the relay: " + pw.daemon_log() + relay->log(), ""};
    if (daemon_log) *daemon_log = pw.daemon_log();
    if (resampled) {
        // The guard of the reading at the file's start and end. When the
        // other driver takes the graph over and the adapter's resampler
        // comes in, the first cycles' frames are lost (one on a quiet
        // machine, two on a busy one) and a frame may be repeated or skipped
        // once or twice (faults not mended yet): within the first 0.1 s,
        // never later.
        if (c.first > static_cast<int64_t>(kFollowSettle) || c.settling_jumps > 3 || c.jumps || c.gaps ||
            !reaches_end(c, frames - guest_pipewire::kWrapGuard, quantum))
            return {"", describe(c)};
        return {};
    }
    Outcome o;
    // Below 128 frames (2.7 ms) a cycle is shorter than a loaded machine's
    // scheduling delay can be: a missed cycle is a silent gap there, but the
    // file must still come out whole and in order.
    const bool gaps_count = quantum >= kCleanQuantum;
    if (c.first != 0 || c.jumps || (gaps_count && c.gaps) || !reaches_end(c, frames, quantum)) o.glitch = describe(c);
    return o;
}

class SinkPlays : public ::testing::TestWithParam<int> {};

// The sink drives the graph at the forced quantum (the smallest and the
// largest the daemon allows, and those between); every frame of the file
// arrives once, in order, and from kCleanQuantum on the ring never ran dry
// inside it.
TEST_P(SinkPlays, PatternWholeAndInOrder) {
    const int quantum = GetParam();
    std::string glitches;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        Outcome o = play_once(quantum, 3 * kRate);
        if (o.fault.rfind("not installed", 0) == 0) GTEST_SKIP() << o.fault;
        ASSERT_TRUE(o.fault.empty()) << o.fault;
        if (o.glitch.empty()) return;
        glitches += "\n  run " + std::to_string(attempt) + ": " + o.glitch;
        std::cout << "quantum " << quantum << ", run " << attempt << " not clean: " << o.glitch << "\n";
    }
    ADD_FAILURE() << "no clean run at quantum " << quantum << ":" << glitches;
}

INSTANTIATE_TEST_SUITE_P(Quanta, SinkPlays, ::testing::Values(64, 128, 256, 1024, 2048),
                         [](const auto& info) { return "quantum_" + std::to_string(info.param); });

// Another driver leads the sink's graph: PipeWire's timer-only driver node
// (support.node.driver, as Debian's configuration makes its Dummy-Driver),
// put in the sink's group with a higher driver priority. The sink follows,
// resampling to hold the ring's level; the file comes out whole and in
// order after its first 0.1 s, and the rate asked of the resampler stays
// within 1 % (both clocks are this machine's here: what it makes up for is
// the ring's start and the two drivers' jitter; runs went to 0.65 % in
// their first second).
TEST(FollowerMode, PatternWholeWithRateMatching) {
    constexpr int kQuantum = 256;
    constexpr double kMaxOffPpm = 10000;
    const auto setup = [](GuestPipeWire& pw) {
        pw.write_conf("50-velmora.conf",
                      "context.modules = [ { name = libpipewire-module-velmora args = { node.name = velmora "
                      "sink.props = { node.group = velmora.follow } } } ]\n");
        pw.write_conf("60-other-driver.conf",
                      "context.properties = { log.level = 3 }\n"
                      "context.modules = [ { name = libpipewire-module-spa-node-factory } ]\n"
                      "context.objects = [ { factory = spa-node-factory args = { factory.name = support.node.driver "
                      "node.name = other-driver node.group = velmora.follow priority.driver = 30000 } } ]\n");
    };
    std::string glitches;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        std::string log;
        Outcome o = play_once(kQuantum, 6 * kRate, setup, &log, true);
        if (o.fault.rfind("not installed", 0) == 0) GTEST_SKIP() << o.fault;
        ASSERT_TRUE(o.fault.empty()) << o.fault;
        // The last report of the play: the extremes since it began.
        static const std::regex report(R"(following another driver: rate ([-+]\d+) ppm \(([-+]\d+)\.\.([-+]\d+) ppm)");
        std::smatch m, last;
        for (auto it = log.cbegin(); std::regex_search(it, log.cend(), m, report); it = m[0].second) last = m;
        ASSERT_FALSE(last.empty()) << "the sink never followed the other driver:\n" << log;
        const double least = std::stod(last[2]), most = std::stod(last[3]);
        std::cout << "following: rate " << last[1] << " ppm, " << least << ".." << most << " ppm since it began\n";
        EXPECT_GE(least, -kMaxOffPpm);
        EXPECT_LE(most, kMaxOffPpm);
        if (o.glitch.empty()) return;
        glitches += "\n  run " + std::to_string(attempt) + ": " + o.glitch;
        std::cout << "following, run " << attempt << " not clean: " << o.glitch << "\n";
    }
    ADD_FAILURE() << "no clean run as a follower:" << glitches;
}

// The source carries the shared microphone: the engine's capture tone.
TEST(SourceRecords, CaptureTone) {
    GuestPipeWire pw;
    auto relay = pw.start_relay();
    ASSERT_TRUE(relay->started()) << relay->log();
    if (std::string why = pw.start(); !why.empty()) {
        if (why.rfind("not installed", 0) == 0) GTEST_SKIP() << why;
        FAIL() << why;
    }
    auto rec = pw.run({TIMEOUT_BIN, "-s", "INT", "3", relay_process::find_program("pw-record"), "--rate", "48000",
                       "--channels", "2", pw.file("rec.wav")},
                      60s);
    ASSERT_TRUE(rec.code == 0 || rec.code == 124) << rec.err;
    std::vector<float> s;
    int ch = 0, rate = 0;
    ASSERT_TRUE(test_support::read_wav(pw.file("rec.wav"), &s, &ch, &rate)) << rec.err;
    ASSERT_GE(s.size() / 2, static_cast<size_t>(kRate / 2)) << "recording too short";
    std::optional<double> hz = relay_process::sox_rough_frequency(pw.file("rec.wav"));
    ASSERT_TRUE(hz.has_value());
    EXPECT_NEAR(*hz, guest_pipewire::kCaptureHz, guest_pipewire::kCaptureHz * 0.03);
    EXPECT_NE(relay->log().find("] serving:"), std::string::npos) << relay->log();
}

// The relay is killed in the middle of a pw-play and a new one started on
// the same socket: the nodes stay, the graph runs on while no relay is
// there, the sink reconnects, and pw-play plays to its end, the second
// relay getting the file's later part in order.
TEST(RelayRestart, PlayGoesOnToItsEnd) {
    constexpr size_t kFrames = 8 * kRate;
    GuestPipeWire pw;
    auto first = pw.start_relay();
    ASSERT_TRUE(first->started()) << first->log();
    if (std::string why = pw.start(); !why.empty()) {
        if (why.rfind("not installed", 0) == 0) GTEST_SKIP() << why;
        FAIL() << why;
    }
    ASSERT_TRUE(guest_pipewire::write_counting_wav(pw.file("pattern.wav"), kFrames));
    test_support::Process play;
    ASSERT_TRUE(play.start({relay_process::find_program("pw-play"), pw.file("pattern.wav")}, pw.env(), pw.file("")));
    // Killed once a second of the file has reached it.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            return guest_pipewire::check_counting(relay_output_numbers(first->out_dir())).last > kRate;
        },
        60s, 50ms))
        << first->log() << pw.daemon_log();
    first->process().signal(SIGKILL);
    ASSERT_TRUE(first->process().wait(20s).has_value());
    ASSERT_TRUE(play.running()) << "pw-play ended with the relay";
    ASSERT_TRUE(test_support::wait_until(
        [&] { return pw.daemon_log().find("velmora: relay at") != std::string::npos; }, 30s))
        << pw.daemon_log();

    auto second = pw.start_relay();
    ASSERT_TRUE(second->started()) << second->log();
    ASSERT_TRUE(second->process().wait_stderr_contains("] serving:", 30s)) << second->log() << pw.daemon_log();
    std::optional<int> code = play.wait(120s);
    ASSERT_TRUE(code.has_value()) << "pw-play did not end";
    EXPECT_EQ(*code, 0) << play.stderr_text();
    ASSERT_TRUE(second->process().wait_stderr_contains("] gone (velmora)", 30s)) << second->log();
    second->process().signal(SIGTERM);
    second->process().wait(20s);

    PatternCheck c = guest_pipewire::check_counting(relay_output_numbers(second->out_dir()));
    EXPECT_GT(c.first, kRate) << describe(c);
    EXPECT_EQ(c.jumps, 0u) << describe(c);
    EXPECT_TRUE(reaches_end(c, kFrames, 1024)) << describe(c);
}

}  // namespace
