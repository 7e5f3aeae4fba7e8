// SPDX-License-Identifier: MIT
// The guest daemon's two modules on a real relay: what paplay plays reaches
// the relay's output whole and in order, parecord records the engine's
// capture tone, and a bad argument makes pactl load-module fail with a line
// in the daemon's log that names it.
#include <gtest/gtest.h>

#include <cmath>

#include "guest_daemon.h"

using namespace guest_pa;

namespace {

class GuestAudio : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(g.start_relay(&why)) << why;
        ASSERT_TRUE(g.start_daemon(&why)) << why;
    }
    GuestDaemon g;
};

TEST_F(GuestAudio, PaplayComesOutWholeAndInOrder) {
    constexpr int64_t kFrames = 3 * 48000;
    ASSERT_TRUE(write_counting_wav(g.file("count.wav"), kFrames));
    auto play = g.daemon().paplay(kSink, g.file("count.wav"), 60s);
    ASSERT_EQ(play.code, 0) << play.err;
    // The drain ended when the last frame was rendered; up to the sink's
    // 80 ms were still in the ring (a loaded run stopped the daemon before
    // they played).
    std::string why;
    ASSERT_TRUE(g.stop_after_last_frame(kFrames, &why)) << why;

    // The sink's stream is the one that carries counting frames. Gaps
    // inside the play would be underruns, which a quiet machine does not
    // have.
    const CountingPlay played = counting_play(g.relay().output_dir(), kFrames);
    EXPECT_TRUE(played.found) << "no counting frame reached the relay\n" << g.daemon().log();
    EXPECT_EQ(played.fault, "");
    RecordProperty("silent_frames_inside", static_cast<int>(played.gaps));
}

TEST_F(GuestAudio, ParecordRecordsTheCaptureTone) {
    test_support::Process rec;
    ASSERT_TRUE(g.daemon().start_client(&rec, {PARECORD_BIN, "--device=guest_in", "--file-format=wav",
                                               "--format=float32le", "--rate=44100", "--channels=2",
                                               g.file("rec.wav")}));
    // Until two seconds are in the file (44100 Hz float stereo); parecord
    // writes the WAV's sizes at its end, so progress is the file's size.
    ASSERT_TRUE(test_support::wait_until([&] { return file_size(g.file("rec.wav")) > 2 * 44100 * 8; }, 60s, 50ms))
        << rec.stderr_text() << g.daemon().log();
    rec.signal(SIGINT);
    ASSERT_TRUE(rec.wait(20s).has_value());
    std::vector<float> s;
    int ch = 0, rate = 0;
    ASSERT_TRUE(test_support::read_wav(g.file("rec.wav"), &s, &ch, &rate));
    ASSERT_EQ(ch, 2);
    ASSERT_EQ(rate, 44100);
    const size_t frames = s.size() / 2;
    EXPECT_NEAR(zero_cross_hz(s, 2, frames / 2, frames, rate), kCaptureHz, 5.0);
}

struct BadArgument {
    const char* name;
    const char* module;
    const char* args;
    const char* logged;  // in the daemon's log
};
void PrintTo(const BadArgument& c, std::ostream* os) { *os << c.name; }

class BadArguments : public GuestAudio, public ::testing::WithParamInterface<BadArgument> {};

TEST_P(BadArguments, LoadModuleFailsAndSaysWhy) {
    const BadArgument& c = GetParam();
    std::string args = c.args;
    size_t at = args.find("@sock");
    if (at != std::string::npos) args.replace(at, 5, g.socket_path());
    auto r = g.daemon().pactl({"load-module", c.module, args});
    EXPECT_NE(r.code, 0) << r.out;
    EXPECT_TRUE(g.daemon().wait_log(c.logged, 20s)) << g.daemon().log();
    // The modules already loaded are still there.
    EXPECT_EQ(g.daemon().sink_state(kSink).has_value(), true);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadArguments,
    ::testing::Values(
        BadArgument{"unknown_key", "module-velmora-sink", "socket=@sock rate=44100",
                    "module-velmora-sink: cannot parse the arguments"},
        BadArgument{"latency_zero", "module-velmora-sink", "socket=@sock latency_msec=0",
                    "module-velmora-sink: latency_msec=0 is not a whole number"},
        BadArgument{"latency_words", "module-velmora-source", "socket=@sock latency_msec=soon",
                    "module-velmora-source: latency_msec=soon is not a whole number"},
        BadArgument{"channels_too_many", "module-velmora-sink", "socket=@sock channels=99",
                    "module-velmora-sink: channels=99 is not a channel count"},
        BadArgument{"map_mismatch", "module-velmora-source", "socket=@sock channels=1 channel_map=left,right",
                    "module-velmora-source: channels=1 does not match channel_map=left,right"},
        BadArgument{"bad_map", "module-velmora-sink", "socket=@sock channel_map=sideways",
                    "module-velmora-sink: channel_map=sideways is not a channel map"},
        BadArgument{"empty_socket", "module-velmora-sink", "socket=",
                    "module-velmora-sink: socket= is empty"},
        BadArgument{"bad_properties", "module-velmora-sink", "socket=@sock sink_properties='a=\"'",
                    "module-velmora-sink: sink_properties="}),
    [](const auto& info) { return std::string(info.param.name); });

// A mono sink, mapped to the relay's stereo by PulseAudio's own remapping,
// plays into both channels.
TEST_F(GuestAudio, MonoSinkPlaysIntoBothChannels) {
    ASSERT_GE(g.daemon().load_module("module-velmora-sink", "socket=" + g.socket_path() + " sink_name=mono channels=1"), 0)
        << g.daemon().log();
    ASSERT_TRUE(test_support::make_tone(g.file("tone.wav"), 441, 0.5, 1.0));
    auto play = g.daemon().paplay("mono", g.file("tone.wav"), 60s);
    ASSERT_EQ(play.code, 0) << play.err;
    ASSERT_TRUE(g.daemon().stop());
    g.relay().stop();
    bool both = false;
    for (const std::string& wav : output_wavs(g.relay().output_dir())) {
        std::vector<float> out;
        int ch = 0, rate = 0;
        if (!test_support::read_wav(wav, &out, &ch, &rate) || ch != 2) continue;
        double left = 0, right = 0;
        for (size_t i = 0; i < out.size() / 2; ++i) {
            left = std::max(left, static_cast<double>(std::fabs(out[2 * i])));
            right = std::max(right, static_cast<double>(std::fabs(out[2 * i + 1])));
        }
        if (left > 0.2 && right > 0.2) both = true;
    }
    EXPECT_TRUE(both);
}

}  // namespace
