// SPDX-License-Identifier: MIT
// Probing a velmora PCM costs the relay nothing. Programs scan devices by
// opening them, setting parameters (alsa-lib's hw_params prepares too),
// preparing and closing them, several times per device and direction; none
// of that may reach the relay, where each hello opens and starts an output
// stream. The first write or start connects. PortAudio's own scan through
// Debian's libportaudio2 included, and PortAudio then plays a pattern whole.
#include <gtest/gtest.h>

#include "alsa_env.h"
#include "counting_pattern.h"
#include "log_lines.h"
#include "relay_harness.h"
#include "wait_until.h"

using namespace std::chrono_literals;

namespace {

// Every client that reached the relay shows in its verbose log: with a
// hello, or as a connection that closed before one.
size_t hellos(const relay_process::Relay& relay) {
    return test_support::relay_log_lines_with(relay.log(), "hello from");
}
size_t contacts(const relay_process::Relay& relay) {
    return hellos(relay) + test_support::relay_log_lines_with(relay.log(), "connection closed before a hello");
}

relay_process::RelayOptions verbose_relay() {
    relay_process::RelayOptions o;
    o.extra_args = {"--log"};
    o.env = {{"AAUDIO_HOST_CAPTURE", alsa_test::kCaptureSpec}};
    return o;
}

// PortAudio's other host APIs look for servers too: they must not start a
// JACK server or a PulseAudio daemon of their own.
std::vector<std::string> portaudio(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/env", "JACK_NO_START_SERVER=1", "PULSE_SERVER=unix:/nonexistent",
                                     PA_CLIENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// Waits until the relay has let `n` clients go, then checks the n-th output
// stream's recording: the counting pattern whole and in order.
void expect_pattern_played(relay_process::Relay& relay, size_t n, size_t frames, const std::string& what) {
    ASSERT_TRUE(test_support::wait_until(
        [&] { return test_support::relay_log_lines_with(relay.log(), "] gone (") >= n; }, 30s))
        << what << relay.log();
    std::vector<float> out;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            auto wavs = alsa_test::output_wavs(relay.output_dir());
            int ch = 0;
            return wavs.size() >= n && test_support::read_wav(wavs[n - 1], &out, &ch, nullptr) && ch == 2 &&
                   !out.empty();
        },
        20s))
        << what;
    EXPECT_EQ(alsa_test::counting_pattern_mismatch(out, frames), "") << what;
}

// What a scan does through alsa-lib, on both shipped PCMs and in both
// directions (pcm-probe idle: three opens each, with the whole buffer free
// and the poll descriptor ready for playback before any write): not one
// contact with the relay, not one output stream. Then an ordinary aplay
// connects once, so the log would have shown a contact.
TEST(ProbeCostsNothing, OpenParametersPrepareAndCloseNeverReachTheRelay) {
    relay_process::Relay relay(verbose_relay());
    ASSERT_TRUE(relay.started()) << relay.log();
    alsa_test::AlsaEnv alsa(relay.socket_path());
    for (const char* pcm : {"velmora", "velmora_raw"}) {
        auto r = alsa.run({PCM_PROBE_BIN, pcm, "idle"});
        EXPECT_EQ(r.code, 0) << pcm << ": " << r.out << r.err;
        EXPECT_EQ(r.out, "ok\n") << pcm << ": " << r.err;
    }
    EXPECT_EQ(contacts(relay), 0u) << relay.log();
    EXPECT_TRUE(alsa_test::output_wavs(relay.output_dir()).empty());

    const size_t frames = 4800;
    ASSERT_TRUE(alsa_test::write_int_wav(alsa.file("count.wav"), alsa_test::counting_pattern(frames), 16));
    auto r = alsa.run({APLAY_BIN, "-q", "-D", "velmora", alsa.file("count.wav")});
    ASSERT_EQ(r.code, 0) << r.err;
    expect_pattern_played(relay, 1, frames, "aplay after the probes");
    EXPECT_EQ(hellos(relay), 1u) << relay.log();
    EXPECT_EQ(contacts(relay), 1u) << relay.log();
}

// Pa_Initialize opens every ALSA device it lists, in both directions, and
// Pa_IsFormatSupported opens, sets hw_params and closes again: a scan with
// eight such questions on `velmora` leaves the relay untouched. Then
// PortAudio plays the counting pattern through `velmora`, with the blocking
// API and from its callback, and every frame comes out once and in order:
// one hello per playback, its own Pa_Initialize scan costing nothing.
TEST(ProbeCostsNothing, PortAudioScanThenPlaybackIsWhole) {
    relay_process::Relay relay(verbose_relay());
    ASSERT_TRUE(relay.started()) << relay.log();
    alsa_test::AlsaEnv alsa(relay.socket_path());
    auto scan = alsa.run(portaudio({"scan", "velmora"}));
    ASSERT_EQ(scan.code, 0) << scan.out << scan.err;
    EXPECT_NE(scan.out.find("output 48000 float32: supported"), std::string::npos) << scan.out;
    EXPECT_NE(scan.out.find("input 44100 int16: supported"), std::string::npos) << scan.out;
    EXPECT_EQ(contacts(relay), 0u) << relay.log();
    EXPECT_TRUE(alsa_test::output_wavs(relay.output_dir()).empty());

    const size_t frames = 24000;
    size_t played = 0;
    for (const char* mode : {"blocking", "callback"}) {
        SCOPED_TRACE(mode);
        auto r = alsa.run(portaudio({"play", "velmora", std::to_string(frames), mode}), 120s);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "ok\n") << r.err;
        expect_pattern_played(relay, ++played, frames, mode);
        EXPECT_EQ(hellos(relay), played) << relay.log();
    }
    EXPECT_EQ(contacts(relay), played) << relay.log();
}

}  // namespace
