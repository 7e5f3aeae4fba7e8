// SPDX-License-Identifier: MIT
// The relay ends while a program plays or records through the plugin: the
// program gets an error (-ENODEV, "No such device") at once and ends,
// instead of waiting forever for a ring nobody serves. aplay and arecord
// stand for programs that block in a transfer; pcm-probe checks the
// blocking, non-blocking and poll styles of alsa-lib, that snd_pcm_recover
// fails too and that the PCM shows DISCONNECTED.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>

#include "alsa_env.h"
#include "relay_harness.h"

using namespace std::chrono_literals;

namespace {

// What the issue asks of every case: the error within a second.
constexpr auto kErrorWithin = 1s;

struct LossCase {
    const char* name;
    std::vector<std::string> argv;  // "@play" and "@rec" stand for the test's files
    int signal;                     // how the relay ends
    const char* error_text;         // on standard error ("" = none expected)
    bool probe;                     // pcm-probe: prints "playing", then "ok"
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class RelayLoss : public ::testing::TestWithParam<LossCase> {};

std::vector<float> tone(size_t frames, int rate) {
    std::vector<float> s(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * 441.0 * static_cast<double>(i) / rate));
    return s;
}

off_t file_size(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

TEST_P(RelayLoss, TheProgramFailsAtOnceAndEnds) {
    const LossCase& c = GetParam();
    relay_process::RelayOptions o;
    o.env = {{"AAUDIO_HOST_CAPTURE", alsa_test::kCaptureSpec}};
    relay_process::Relay relay(o);
    ASSERT_TRUE(relay.started()) << relay.log();
    alsa_test::AlsaEnv alsa(relay.socket_path());
    // Far longer than the test: only the relay's end can stop the program.
    ASSERT_TRUE(alsa_test::write_wav(alsa.file("play.wav"), tone(30 * 48000, 48000), 48000, false));

    std::vector<std::string> argv;
    for (const std::string& a : c.argv)
        argv.push_back(a == "@play" ? alsa.file("play.wav") : a == "@rec" ? alsa.file("rec.wav") : a);
    const bool records = argv[0] == ARECORD_BIN;
    test_support::Process program;
    ASSERT_TRUE(program.start(argv, alsa.env(), alsa.file("")));

    // Wait until the program is really moving audio.
    bool moving = test_support::wait_until(
        [&] {
            if (!program.running()) return true;
            if (c.probe) return program.stdout_text().find("playing") != std::string::npos;
            if (records) return file_size(alsa.file("rec.wav")) > 20000;
            return alsa_test::any_output_sounds(relay.output_dir());
        },
        30s, 20ms);
    ASSERT_TRUE(moving && program.running()) << program.stderr_text() << program.stdout_text() << relay.log();

    // The relay's end is when its process has gone (a sanitized relay
    // takes a while to exit after SIGTERM); only then is its socket closed.
    ASSERT_TRUE(relay.stop(c.signal).has_value());
    auto ended = std::chrono::steady_clock::now();
    std::optional<int> code = program.wait(30s);
    auto took = std::chrono::steady_clock::now() - ended;
    ASSERT_TRUE(code.has_value()) << "still running 30 s after the relay ended";
    EXPECT_LT(took, kErrorWithin) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    if (c.probe) {
        EXPECT_EQ(*code, 0) << program.stdout_text() << program.stderr_text();
        EXPECT_EQ(program.stdout_text(), "playing\nok\n") << program.stderr_text();
    } else {
        EXPECT_NE(*code, 0);
        EXPECT_NE(program.stderr_text().find(c.error_text), std::string::npos) << program.stderr_text();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Programs, RelayLoss,
    ::testing::Values(
        LossCase{"aplay_velmora_killed", {APLAY_BIN, "-q", "-D", "velmora", "@play"}, SIGKILL, "write error: No such device",
                 false},
        LossCase{"aplay_velmora_terminated", {APLAY_BIN, "-q", "-D", "velmora", "@play"}, SIGTERM,
                 "write error: No such device", false},
        LossCase{"aplay_raw_mmap_nonblock", {APLAY_BIN, "-q", "-M", "-N", "-D", "velmora_raw", "@play"},
                 SIGKILL, "write error: No such device", false},
        LossCase{"arecord_velmora", {ARECORD_BIN, "-q", "-D", "velmora", "-f", "S16_LE", "-c", "2", "-r", "44100",
                                     "-d", "60", "@rec"},
                 SIGKILL, "read error: No such device", false},
        LossCase{"probe_blocking", {PCM_PROBE_BIN, "velmora_raw", "relay-loss", "block"}, SIGKILL, "", true},
        LossCase{"probe_nonblocking", {PCM_PROBE_BIN, "velmora_raw", "relay-loss", "nonblock"}, SIGKILL, "", true},
        LossCase{"probe_poll", {PCM_PROBE_BIN, "velmora_raw", "relay-loss", "poll"}, SIGKILL, "", true},
        LossCase{"probe_poll_plug", {PCM_PROBE_BIN, "velmora", "relay-loss", "poll"}, SIGTERM, "", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
