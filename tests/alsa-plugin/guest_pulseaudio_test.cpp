// A guest PulseAudio on the plugin: module-alsa-sink on velmora_raw
// (tsched=0, woken by the plugin's poll descriptor) and module-alsa-source.
// Sound played into the sink reaches the relay's output, the source records
// the host engine's capture tone, and the daemon never sees an xrun.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>

#include "alsa_env.h"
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
        env = alsa->env();
        std::string rt = alsa->file("pulse"), state = alsa->file("pulse-state");
        mkdir(rt.c_str(), 0700);
        mkdir(state.c_str(), 0700);
        socket = rt + "/native";
        env["PULSE_RUNTIME_PATH"] = rt;
        env["PULSE_STATE_PATH"] = state;
        env["XDG_CONFIG_HOME"] = state;
        env["DBUS_SESSION_BUS_ADDRESS"] = "";
        env["DISPLAY"] = "";
        std::map<std::string, std::string> daemon_env = env;
        daemon_env["PULSE_SERVER"] = "";
        env["PULSE_SERVER"] = "unix:" + socket;
        ASSERT_TRUE(daemon.start({PULSEAUDIO_BIN, "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1",
                                  "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr",
                                  "--log-level=debug",
                                  "--load=module-native-protocol-unix socket=" + socket + " auth-anonymous=1",
                                  "--load=module-alsa-sink device=velmora_raw tsched=0 sink_name=guest_out",
                                  "--load=module-alsa-source device=velmora_raw source_name=guest_in"},
                                 daemon_env, alsa->file("")));
        ASSERT_TRUE(test_support::wait_until(
            [&] { return daemon.running() && test_support::run({PACTL_BIN, "info"}, env, 10s).code == 0; }, 20s,
            50ms))
            << daemon.stderr_text();
    }

    void TearDown() override {
        if (daemon.running()) {
            daemon.signal(SIGTERM);
            daemon.wait(20s);
        }
    }

    // Stops the daemon, so that the relay lets both of its clients go and
    // the engine finishes its WAVs.
    void stop_daemon() {
        daemon.signal(SIGTERM);
        ASSERT_TRUE(daemon.wait(20s).has_value());
        ASSERT_TRUE(test_support::wait_until(
            [&] { return relay->process().stderr_count("gone (") >= 2; }, 20s))
            << relay->log();
    }

    std::unique_ptr<relay_process::Relay> relay;
    std::unique_ptr<alsa_test::AlsaEnv> alsa;
    std::map<std::string, std::string> env;
    std::string socket;
    test_support::Process daemon;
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
    auto play = test_support::run({PAPLAY_BIN, "--device=guest_out", alsa->file("tone.wav")}, env, 60s);
    ASSERT_EQ(play.code, 0) << play.err;
    auto rec = test_support::run({TIMEOUT_BIN, "-s", "INT", "3", PARECORD_BIN, "--device=guest_in",
                                  "--file-format=wav", "--format=float32le", "--rate=48000", "--channels=2",
                                  alsa->file("rec.wav")},
                                 env, 60s);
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

    std::string log = daemon.stderr_text();
    for (const char* bad : {"Underrun!", "Overrun!", "Buffer underrun", "Buffer overrun", "XRUN"})
        EXPECT_EQ(log.find(bad), std::string::npos) << bad << "\n" << log;
}

// The relay ends while the daemon plays through the sink: the sink's PCM
// fails at once, the daemon says so in its log and goes on running (it
// unloads the modules whose device is gone, as for an unplugged card).
TEST_F(GuestPulseAudio, RelayLossIsLoggedAndTheDaemonRuns) {
    ASSERT_TRUE(alsa_test::write_wav(alsa->file("long.wav"), tone(30 * 44100, kPlayHz, 44100), 44100, true));
    test_support::Process player;
    ASSERT_TRUE(player.start({PAPLAY_BIN, "--device=guest_out", alsa->file("long.wav")}, env, alsa->file("")));
    // The sink plays once the relay's output carries sound.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            for (const std::string& wav : alsa_test::output_wavs(relay->output_dir())) {
                std::vector<float> out;
                int ch = 0;
                if (!test_support::read_wav(wav, &out, &ch, nullptr) || ch != 2) continue;
                auto [first, last] = alsa_test::sounding_span(out, 2);
                if (last > first) return true;
            }
            return false;
        },
        30s, 20ms))
        << daemon.stderr_text();
    relay->stop(SIGKILL);
    // PulseAudio's own words for a PCM in ALSA's DISCONNECTED state.
    EXPECT_TRUE(daemon.wait_stderr_contains("alsa-util.c: Device disconnected.", 20s)) << daemon.stderr_text();
    EXPECT_TRUE(daemon.wait_stderr_contains("Unloaded \"module-alsa-sink\"", 20s)) << daemon.stderr_text();
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(test_support::run({PACTL_BIN, "info"}, env, 10s).code, 0) << daemon.stderr_text();
    player.signal(SIGTERM);
    player.wait(20s);
}

}  // namespace
