// SPDX-License-Identifier: MIT
// A guest PulseAudio on the plugin: module-alsa-sink on velmora_raw
// (tsched=0, woken by the plugin's poll descriptor) and module-alsa-source.
// Sound played into the sink reaches the relay's output, the source records
// the host engine's capture tone, and the daemon never sees an xrun.
#include <gtest/gtest.h>

#include <cmath>

#include "alsa_env.h"
#include "log_lines.h"
#include "pulse_daemon.h"
#include "relay_harness.h"

using namespace std::chrono_literals;

namespace {

class GuestPulseAudio : public ::testing::Test {
protected:
    void SetUp() override {
        relay_process::RelayOptions o;
        o.extra_args = {"--log"};
        o.env = {{"AAUDIO_HOST_CAPTURE", alsa_test::kCaptureSpec}};
        relay = std::make_unique<relay_process::Relay>(o);
        ASSERT_TRUE(relay->started()) << relay->log();
        alsa = std::make_unique<alsa_test::AlsaEnv>(relay->socket_path());
        // The daemon's ALSA is the test's: HOME with the .asoundrc and the
        // runtime directory that leads to the relay.
        daemon = std::make_unique<test_support::PulseDaemon>(test_support::PulseDaemonConfig{
            .loads = {"module-alsa-sink device=velmora_raw tsched=0 sink_name=guest_out",
                      "module-alsa-source device=velmora_raw source_name=guest_in"},
            .log_meta = false,
            .write_daemon_conf = false,
            .host_engine = false,
            .env = alsa->env(),
        });
        std::string why;
        ASSERT_TRUE(daemon->start(&why)) << why;
    }

    // Stops the daemon, so that the relay lets both of its clients go and
    // the engine finishes its WAVs.
    void stop_daemon() {
        ASSERT_TRUE(daemon->stop()) << daemon->log();
        ASSERT_TRUE(test_support::wait_until(
            [&] { return test_support::relay_log_lines_with(relay->log(), "] gone (") >= 2; }, 20s))
            << relay->log();
    }

    std::unique_ptr<relay_process::Relay> relay;
    std::unique_ptr<alsa_test::AlsaEnv> alsa;
    std::unique_ptr<test_support::PulseDaemon> daemon;  // stops before the relay and the ALSA set-up go
};

// 441 Hz: 108.84 frames a period at 48000 Hz, so hardly a span of whole
// frames is a whole number of periods: a lost or repeated one shifts the
// tone's phase.
constexpr double kPlayHz = 441.0;

std::vector<float> tone(size_t frames, double hz, int rate) {
    std::vector<float> s(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return s;
}

TEST_F(GuestPulseAudio, PlaysIntoTheRelayAndRecordsItsMicrophone) {
    ASSERT_TRUE(alsa_test::write_wav(alsa->file("tone.wav"), tone(2 * 44100, kPlayHz, 44100), 44100, true));
    auto play = daemon->paplay("guest_out", alsa->file("tone.wav"));
    ASSERT_EQ(play.code, 0) << play.err;
    auto rec = test_support::run({TIMEOUT_BIN, "-s", "INT", "3", PARECORD_BIN, "--device=guest_in",
                                  "--file-format=wav", "--format=float32le", "--rate=48000", "--channels=2",
                                  alsa->file("rec.wav")},
                                 daemon->client_env(), 60s);
    ASSERT_TRUE(rec.code == 0 || rec.code == 124) << rec.code << rec.err;
    stop_daemon();

    // The recording: the capture tone, taken from its second half.
    std::vector<float> in;
    int ch = 0, rate = 0;
    ASSERT_TRUE(test_support::read_wav(alsa->file("rec.wav"), &in, &ch, &rate));
    ASSERT_EQ(ch, 2);
    size_t frames = in.size() / 2;
    ASSERT_GT(frames, size_t{48000});
    EXPECT_NEAR(alsa_test::zero_cross_hz(in, 2, 0, frames / 2, frames, rate), alsa_test::kCaptureHz, 5.0);
    EXPECT_EQ(alsa_test::irregular_periods(in, frames / 2, frames, alsa_test::kCapturePeriod), 0u) << "the recording has gaps or repeats";

    // One of the relay's two output streams (the source's connection has
    // one too, playing silence) carries the two seconds of the tone, with
    // no span lost or played twice.
    bool found = false;
    for (const std::string& wav : alsa_test::output_wavs(relay->output_dir())) {
        std::vector<float> out;
        if (!test_support::read_wav(wav, &out, &ch, &rate) || ch != 2) continue;
        auto [first, last] = alsa_test::sounding_span(out, 2);
        if (last - first < 48000) continue;
        found = true;
        size_t edge = (last - first) / 10;
        EXPECT_NEAR(static_cast<double>(last - first), 96000.0, 4800.0) << wav;
        EXPECT_NEAR(alsa_test::zero_cross_hz(out, 2, 0, first + edge, last - edge, rate), kPlayHz, 2.0) << wav;
        EXPECT_EQ(alsa_test::irregular_periods(out, first + edge, last - edge, 48000.0 / kPlayHz), 0u) << wav;
    }
    EXPECT_TRUE(found) << "the tone never reached the relay";

    std::string log = daemon->log();
    for (const char* bad : {"Underrun!", "Overrun!", "Buffer underrun", "Buffer overrun", "XRUN"})
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
}

// The relay ends while the daemon plays through the sink: the sink's PCM
// fails at once, the daemon says so in its log and goes on running (it
// unloads the modules whose device is gone, as for an unplugged card).
TEST_F(GuestPulseAudio, RelayLossIsLoggedAndTheDaemonRuns) {
    ASSERT_TRUE(alsa_test::write_wav(alsa->file("long.wav"), tone(30 * 44100, kPlayHz, 44100), 44100, true));
    test_support::Process player;
    ASSERT_TRUE(daemon->start_player(&player, "guest_out", alsa->file("long.wav")));
    // The sink plays once the relay's output carries sound.
    ASSERT_TRUE(test_support::wait_until([&] { return alsa_test::any_output_sounds(relay->output_dir()); }, 30s, 20ms))
        << daemon->log();
    relay->stop(SIGKILL);
    // PulseAudio's own words for a PCM in ALSA's DISCONNECTED state.
    EXPECT_TRUE(daemon->wait_log("alsa-util.c: Device disconnected.", 20s)) << daemon->log();
    EXPECT_TRUE(daemon->wait_log("Unloaded \"module-alsa-sink\"", 20s)) << daemon->log();
    EXPECT_TRUE(daemon->running());
    EXPECT_EQ(daemon->pactl({"info"}, 10s).code, 0) << daemon->log();
    player.signal(SIGTERM);
    player.wait(20s);
}

}  // namespace
