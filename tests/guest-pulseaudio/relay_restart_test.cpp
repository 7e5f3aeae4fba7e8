// SPDX-License-Identifier: MIT
// The relay is killed while paplay plays through module-velmora-sink and a
// new one is started on the same socket: the sink stays loaded and renders
// and drops meanwhile (paplay plays on and ends normally), the module finds
// the new relay at once (its directory watch) and the play resumes in the
// new relay's output within a second of its start. Then the idle sink and
// source suspend, which closes their connections.
#include <gtest/gtest.h>

#include <algorithm>

#include "guest_daemon.h"

using namespace guest_pa;

namespace {

// The first counting frame of a relay's outputs: its presentation time,
// or -1.
int64_t first_counting_presented(const std::string& dir) {
    int64_t best = -1;
    for (const CountedOutput& o : counted_outputs(dir)) {
        auto first = std::find_if(o.frames.begin(), o.frames.end(), [](int64_t k) { return k >= 0; });
        if (first == o.frames.end()) continue;
        const std::string csv = o.wav.substr(0, o.wav.size() - 4) + ".presentation.csv";
        const int64_t t = presented_at(presentation_rows(csv), first - o.frames.begin());
        if (t > 0 && (best < 0 || t < best)) best = t;
    }
    return best;
}

bool sounds(const std::string& dir) { return first_counting_presented(dir) > 0; }

TEST(GuestRelayRestart, PlayContinuesAndResumesWithinASecond) {
    GuestDaemon g;
    std::string why;
    ASSERT_TRUE(g.start_relay(&why)) << why;
    ASSERT_TRUE(g.start_daemon(&why, {"module-suspend-on-idle timeout=1"})) << why;
    ASSERT_TRUE(write_counting_wav(g.file("long.wav"), 8 * 48000));
    test_support::Process player;
    ASSERT_TRUE(g.daemon().start_player(&player, kSink, g.file("long.wav")));
    ASSERT_TRUE(test_support::wait_until([&] { return sounds(g.relay().output_dir()); }, 30s, 20ms))
        << g.daemon().log();

    g.kill_relay();
    ASSERT_TRUE(g.daemon().wait_log("rendering and dropping until it is back", 20s)) << g.daemon().log();
    EXPECT_TRUE(player.running()) << player.stderr_text();
    EXPECT_TRUE(g.daemon().sink_state(kSink).has_value());

    const int64_t restarted = monotonic_ns();
    ASSERT_TRUE(g.start_relay(&why)) << why;
    ASSERT_TRUE(test_support::wait_until([&] { return sounds(g.relay().output_dir()); }, 30s, 20ms))
        << "the play never resumed in the new relay\n" << g.daemon().log() << g.relay().log();
    const double resumed_ms = static_cast<double>(first_counting_presented(g.relay().output_dir()) - restarted) / 1e6;
    EXPECT_LT(resumed_ms, 1000.0) << "resumed " << resumed_ms << " ms after the relay's start";
    RecordProperty("resumed_ms", std::to_string(resumed_ms));

    std::optional<int> code = player.wait(60s);
    ASSERT_TRUE(code.has_value()) << "paplay never ended";
    EXPECT_EQ(*code, 0) << player.stderr_text();

    // Idle now: both suspend and leave the relay.
    EXPECT_TRUE(g.relay().wait_log("] gone (pulseaudio-sink)", 30s)) << g.relay().log() << g.daemon().log();
    EXPECT_EQ(g.daemon().sink_state(kSink).value_or(""), "SUSPENDED");
}

// While no relay runs, the source records silence and nothing blocks: a
// recording goes on, and the tone comes once a relay starts.
TEST(GuestRelayRestart, SourceRecordsSilenceWithoutARelayThenTheTone) {
    GuestDaemon g;
    std::string why;
    ASSERT_TRUE(g.start_daemon(&why)) << why;
    test_support::Process rec;
    ASSERT_TRUE(g.daemon().start_client(&rec, {PARECORD_BIN, "--device=guest_in", "--file-format=wav",
                                               "--format=float32le", "--rate=48000", "--channels=2",
                                               g.file("rec.wav")}));
    // parecord writes the WAV's sizes at its end: progress is the file's size.
    constexpr off_t kSecond = 48000 * 8;
    ASSERT_TRUE(test_support::wait_until([&] { return file_size(g.file("rec.wav")) > kSecond; }, 60s, 50ms))
        << g.daemon().log();
    const off_t silent_bytes = file_size(g.file("rec.wav"));
    ASSERT_TRUE(g.start_relay(&why)) << why;
    ASSERT_TRUE(test_support::wait_until([&] { return file_size(g.file("rec.wav")) > silent_bytes + 2 * kSecond; },
                                         60s, 50ms));
    rec.signal(SIGINT);
    ASSERT_TRUE(rec.wait(20s).has_value());
    std::vector<float> s;
    int ch = 0, rate = 0;
    ASSERT_TRUE(test_support::read_wav(g.file("rec.wav"), &s, &ch, &rate));
    const size_t frames = s.size() / 2;
    // The first second, before any relay ran: silence.
    for (size_t i = 0; i < 48000 * 2; ++i) ASSERT_EQ(s[i], 0.0f) << "sound without a relay at " << i / 2;
    EXPECT_NEAR(zero_cross_hz(s, 2, frames - 48000, frames, 48000), kCaptureHz, 5.0) << g.daemon().log();
}

}  // namespace
