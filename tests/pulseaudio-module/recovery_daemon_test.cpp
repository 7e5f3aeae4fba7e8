// SPDX-License-Identifier: MIT
// In a running daemon, the sink plays again with no manual step after the
// host engine loses its stream (an injected disconnect or timeout, while the
// sink is idle or while it plays) and after failed starts: the next paplay
// plays to its end and the stream's WAV holds the tone.
#include "pa_daemon.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pa_test;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kHz = 1000, kAmplitude = 0.5;
constexpr int kRate = 48000;

// Seconds of tone in the left channel of a stream's WAV: the stretch between
// the first and the last sample above a floor, and the tone's amplitude at
// kHz over half a second from its middle (0 when there is no such stretch).
struct ToneFound {
    double seconds = 0;
    double amplitude = 0;
};

ToneFound tone_in(const std::string& wav) {
    std::vector<float> x;
    int channels = 0, rate = 0;
    ToneFound found;
    if (!test_support::read_wav(wav, &x, &channels, &rate) || channels != 2 || rate != kRate) return found;
    size_t frames = x.size() / 2, first = frames, last = 0;
    for (size_t i = 0; i < frames; ++i) {
        if (std::fabs(x[2 * i]) > 0.05f) {
            first = std::min(first, i);
            last = i;
        }
    }
    if (first >= last) return found;
    found.seconds = static_cast<double>(last - first) / kRate;
    size_t window = kRate / 2;
    if (last - first < window) return found;
    size_t start = (first + last) / 2 - window / 2;
    double re = 0, im = 0;
    for (size_t i = 0; i < window; ++i) {
        double ph = 2 * kPi * kHz * static_cast<double>(i) / kRate;
        re += x[2 * (start + i)] * std::cos(ph);
        im -= x[2 * (start + i)] * std::sin(ph);
    }
    found.amplitude = 2 * std::sqrt(re * re + im * im) / static_cast<double>(window);
    return found;
}

class Recovery : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(daemon_.start(&why)) << why;
        tone_ = daemon_.dir() + "/tone.wav";
        ASSERT_TRUE(make_tone(tone_, kHz, kAmplitude, 2.0, kRate));
    }
    void TearDown() override { EXPECT_TRUE(daemon_.stop()) << daemon_.log(); }

    // Waits until the log holds `n` lines with `needle`.
    bool wait_log_count(const std::string& needle, size_t n) {
        return test_support::wait_until([&] { return daemon_.log_lines(needle).size() >= n; }, 20s, 20ms);
    }
    bool engine_ok(const std::string& request) {
        std::vector<std::string> reply = daemon_.engine(request);
        return !reply.empty() && reply.back().rfind("ok", 0) == 0;
    }
    // The one output stream that is not closed, once it is started and
    // called back; 0 when there is none within 20 s.
    int running_stream(int other_than = 0) {
        int id = 0;
        test_support::wait_until(
            [&] {
                for (const EngineStream& s : daemon_.engine_streams())
                    if (s.id != other_than && s.state == "started" && s.callbacks > 10) id = s.id;
                return id != 0;
            },
            20s, 20ms);
        return id;
    }
    // paplay of the 2 s tone to its end, then the module unloaded (which
    // completes the WAV of stream `id`), and the tone found in that WAV. Frames
    // the device missed in xruns on a loaded machine are not in the WAV: the
    // stretch may come out a little short.
    void play_then_check(int module, int id) {
        test_support::RunResult played = daemon_.paplay("AAudioSink", tone_, 60s);
        ASSERT_EQ(played.code, 0) << played.err << daemon_.log();
        ASSERT_TRUE(daemon_.unload_module(module));
        ToneFound t = tone_in(daemon_.wav_path(id));
        EXPECT_GE(t.seconds, 1.6) << "stream " << id;
        EXPECT_NEAR(t.amplitude, kAmplitude, 0.05 * kAmplitude) << "stream " << id;
    }

    Daemon daemon_;
    std::string tone_;
};

TEST_F(Recovery, LostStreamIsReplacedWithItsGrownBufferAndPlays) {
    size_t round = 0;
    for (const char* code : {"-899", "-885"}) {
        SCOPED_TRACE(std::string("error ") + code);
        ++round;
        int module = daemon_.load_module("module-quillon-sink", "buffer_frames=960");
        ASSERT_GE(module, 0) << daemon_.log();
        int first = running_stream();
        ASSERT_GT(first, 0) << daemon_.log();

        // One growth step, so that the replacement has a grown size to keep.
        ASSERT_TRUE(engine_ok("xrun " + std::to_string(first) + " 1"));
        ASSERT_TRUE(test_support::wait_until([&] { auto s = daemon_.engine_stream(first); return s && s->buffer >= 1152; },
                                             20s));
        int grown = daemon_.engine_stream(first)->buffer;

        ASSERT_TRUE(engine_ok("error " + std::to_string(first) + " " + code));
        int second = running_stream(first);
        ASSERT_GT(second, 0) << daemon_.log();
        EXPECT_FALSE(daemon_.engine_stream(first)) << "the lost stream is closed";
        EXPECT_GE(daemon_.engine_stream(second)->buffer, grown);
        EXPECT_EQ(daemon_.sink_state("AAudioSink"), "IDLE");
        EXPECT_TRUE(wait_log_count("aaudio-sink: replaced the stream, buffer ", round));

        play_then_check(module, second);
    }
}

TEST_F(Recovery, StreamLostWhilePlayingIsReplacedAndThePlayerEnds) {
    int module = daemon_.load_module("module-quillon-sink");
    ASSERT_GE(module, 0) << daemon_.log();
    int first = running_stream();
    ASSERT_GT(first, 0);
    std::string long_tone = daemon_.dir() + "/long.wav";
    ASSERT_TRUE(make_tone(long_tone, kHz, kAmplitude, 4.0, kRate));
    test_support::Process player;
    ASSERT_TRUE(daemon_.start_player(&player, "AAudioSink", long_tone));
    ASSERT_TRUE(test_support::wait_until([&] { return daemon_.sink_state("AAudioSink") == "RUNNING"; }, 20s));
    // About half a second into the tone: render requests are in flight all the time.
    long long from = daemon_.engine_stream(first)->callbacks;
    ASSERT_TRUE(test_support::wait_until(
        [&] { auto s = daemon_.engine_stream(first); return s && s->callbacks > from + 120; }, 20s));

    ASSERT_TRUE(engine_ok("error " + std::to_string(first) + " -899"));
    int second = running_stream(first);
    ASSERT_GT(second, 0) << daemon_.log();

    std::optional<int> code = player.wait(60s);
    ASSERT_TRUE(code.has_value()) << "the player hangs\n" << daemon_.log();
    EXPECT_EQ(*code, 0) << player.stderr_text();
    ASSERT_TRUE(daemon_.unload_module(module));
    // The rest of the 4 s tone went to the new stream.
    ToneFound t = tone_in(daemon_.wav_path(second));
    EXPECT_GE(t.seconds, 1.5);
    EXPECT_NEAR(t.amplitude, kAmplitude, 0.05 * kAmplitude);
    EXPECT_TRUE(daemon_.log_lines("Assertion").empty()) << daemon_.log();
}

// A failed first start (at load), a failed start on resume, and a start that
// fails because the stream is gone: each is retried without a manual step.
TEST_F(Recovery, FailedStartsAreRetriedAndTheSinkPlays) {
    struct Case {
        const char* name;
        const char* inject;  // before the start
        bool at_resume;      // false: at load
        bool replaced;       // the stream is gone: a new one plays
        const char* log;
    };
    const Case cases[] = {
        {"first start", "fail-start 1 -896", false, false,
         "aaudio-sink: requestStart failed (AAUDIO_ERROR_INTERNAL), retrying in 20 ms"},
        {"resume, three failures", "fail-start 3 -889", true, false,
         "aaudio-sink: requestStart failed (AAUDIO_ERROR_UNAVAILABLE), retrying in 80 ms"},
        {"resume, stream gone", "fail-start 1 -899", true, true,
         "aaudio-sink: requestStart failed (AAUDIO_ERROR_DISCONNECTED), replacing the stream in 20 ms"},
    };
    // The engine's control socket exists from the library's first use, which
    // is the module's first load.
    int warm = daemon_.load_module("module-quillon-sink");
    ASSERT_GE(warm, 0) << daemon_.log();
    ASSERT_TRUE(daemon_.unload_module(warm));

    size_t round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++round;
        int module = -1, id = 0;
        if (c.at_resume) {
            module = daemon_.load_module("module-quillon-sink");
            ASSERT_GE(module, 0) << daemon_.log();
            id = running_stream();
            ASSERT_EQ(daemon_.pactl({"suspend-sink", "AAudioSink", "1"}).code, 0);
            ASSERT_TRUE(engine_ok(c.inject));
            ASSERT_EQ(daemon_.pactl({"suspend-sink", "AAudioSink", "0"}).code, 0);
        } else {
            ASSERT_TRUE(engine_ok(c.inject));
            module = daemon_.load_module("module-quillon-sink");
            ASSERT_GE(module, 0) << daemon_.log();
            std::vector<EngineStream> s = daemon_.engine_streams();
            ASSERT_EQ(s.size(), 1u);
            id = s[0].id;
        }
        ASSERT_TRUE(daemon_.wait_log(c.log)) << daemon_.log();
        int playing = running_stream(c.replaced ? id : 0);
        ASSERT_GT(playing, 0) << daemon_.log();
        EXPECT_EQ(playing != id, c.replaced);
        EXPECT_TRUE(wait_log_count("aaudio-sink: stream started after ", round));
        play_then_check(module, playing);
    }
}

}  // namespace
