// SPDX-License-Identifier: MIT
// The ALSA plugin as programs use it: aplay and arecord (and a small
// alsa-lib program) against the real relay on the real-time host engine.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cmath>
#include <cstring>

#include "alsa_env.h"
#include "relay_harness.h"
#include "velmora/client.h"

using namespace std::chrono_literals;
using alsa_test::AlsaEnv;
using relay_process::Relay;
using relay_process::RelayOptions;

namespace {

constexpr int kRate = 48000;

// Frames that no silence, conversion or reordering can imitate: every
// sample differs from its neighbours and from zero.
std::vector<float> float_pattern(size_t frames) {
    std::vector<float> s(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        s[2 * i] = static_cast<float>((i * 7919) % 20011 + 1) / 20013.0f;
        s[2 * i + 1] = -static_cast<float>((i * 104729) % 19997 + 1) / 19999.0f;
    }
    return s;
}

std::vector<float> sine(size_t frames, double hz, int rate) {
    std::vector<float> s(frames * 2);
    for (size_t i = 0; i < frames; ++i)
        s[2 * i] = s[2 * i + 1] = static_cast<float>(0.5 * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
    return s;
}

// The relay's first output stream as recorded by the host engine, once the
// relay has let the client go (the engine closes the file with the stream).
bool relay_output(Relay& relay, std::vector<float>* samples) {
    if (!relay.wait_log("gone (")) return false;
    bool ok = test_support::wait_until(
        [&] {
            auto wavs = alsa_test::output_wavs(relay.output_dir());
            int ch = 0;
            return !wavs.empty() && test_support::read_wav(wavs.front(), samples, &ch, nullptr) && ch == 2 &&
                   !samples->empty();
        },
        20s);
    return ok;
}

RelayOptions verbose_relay() {
    RelayOptions o;
    o.extra_args = {"--log"};
    o.env = {{"AAUDIO_HOST_CAPTURE", alsa_test::kCaptureSpec}};
    return o;
}

using alsa_test::without_silent_frames;

// CPU time of the reaped children (aplay; the relay still runs), seconds.
double children_cpu_s() {
    rusage ru{};
    getrusage(RUSAGE_CHILDREN, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct AplayMode {
    const char* name;
    std::vector<std::string> args;
    const char* open_line = nullptr;  // what the relay logs for the stream, when the case is about it
};

void PrintTo(const AplayMode& m, std::ostream* os) { *os << m.name; }

class RawPlayback : public ::testing::TestWithParam<AplayMode> {};

// Every frame that aplay writes reaches the device unchanged and in order,
// in each access mode and with small buffers and periods.
TEST_P(RawPlayback, FloatPatternArrivesBitExact) {
    Relay relay(verbose_relay());
    ASSERT_TRUE(relay.started()) << relay.log();
    AlsaEnv alsa(relay.socket_path());
    const size_t frames = 48000;
    std::vector<float> pattern = float_pattern(frames);
    ASSERT_TRUE(alsa_test::write_wav(alsa.file("pattern.wav"), pattern, kRate, false));

    std::vector<std::string> argv = {APLAY_BIN, "-q", "-D", "velmora_raw"};
    for (auto& a : GetParam().args) argv.push_back(a);
    argv.push_back(alsa.file("pattern.wav"));
    double cpu_before = children_cpu_s();
    auto r = alsa.run(argv);
    ASSERT_EQ(r.code, 0) << r.err;
    // One second of audio: a writer that waits on the poll descriptor uses
    // a few milliseconds of CPU; one that spins uses the whole second.
    EXPECT_LT(children_cpu_s() - cpu_before, 0.3) << "aplay busy-waits";
    if (GetParam().open_line) EXPECT_TRUE(relay.wait_log(GetParam().open_line)) << relay.log();

    std::vector<float> out;
    ASSERT_TRUE(relay_output(relay, &out)) << relay.log();
    // On a loaded machine a small buffer can run dry; aplay then recovers
    // and the relay has played silence in between. The pattern has no
    // silent frame, so with the silence taken out it must be all there is.
    std::vector<float> sound = without_silent_frames(out);
    ASSERT_EQ(sound.size(), pattern.size()) << "frames lost or repeated; aplay said: " << r.err;
    EXPECT_EQ(0, std::memcmp(sound.data(), pattern.data(), pattern.size() * sizeof(float)))
        << "frames changed or reordered";
}

INSTANTIATE_TEST_SUITE_P(Modes, RawPlayback,
                         ::testing::Values(AplayMode{"rw", {}}, AplayMode{"mmap", {"-M"}},
                                           AplayMode{"nonblock", {"-N"}},
                                           AplayMode{"mmap_nonblock", {"-M", "-N"}},
                                           AplayMode{"small_buffer", {"--buffer-size=512", "--period-size=64"}},
                                           AplayMode{"odd_period", {"--buffer-size=1000", "--period-size=77"}},
                                           AplayMode{"mmap_small", {"-M", "--buffer-size=600", "--period-size=50"}},
                                           // The buffer time picks the mode: 160 ms or more asks
                                           // the relay for half of it in the device, which it
                                           // serves in power saving (20 ms bursts).
                                           AplayMode{"short_buffer_time_low_latency", {"--buffer-time=40000"},
                                                     "burst 192 cap 4800 perf 12"},
                                           AplayMode{"long_buffer_time_power_saving", {"--buffer-time=200000"},
                                                     "burst 960 cap 4800 perf 11"}),
                         [](const auto& info) { return std::string(info.param.name); });

// At its largest buffer aplay keeps the ring as full as the plugin lets it,
// and here the ring's indices start 20000 frames before 2^32 (moved there by
// the preloaded shim before the plugin reads them), so the wrap comes while
// the ring is full. Across it a slot comes round after 2^32 mod 12000 =
// 11296 frames: a fuller ring would overwrite frames not yet played.
TEST(RawPcm, LargestBufferAcrossTheIndexWrapIsBitExact) {
    Relay relay(verbose_relay());
    ASSERT_TRUE(relay.started()) << relay.log();
    AlsaEnv alsa(relay.socket_path());
    const size_t frames = 72000;
    std::vector<float> pattern = float_pattern(frames);
    ASSERT_TRUE(alsa_test::write_wav(alsa.file("pattern.wav"), pattern, kRate, false));

    auto r = alsa.run({"/usr/bin/env", std::string("LD_PRELOAD=") + RING_START_SHIM,
                       "VELMORA_TEST_OUT_RING_START=" + std::to_string(0u - 20000u), APLAY_BIN, "-v", "-D",
                       "velmora_raw", "--buffer-size=100000", alsa.file("pattern.wav")});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    // aplay -v reports the buffer it got: the largest the PCM grants, what
    // the ring may hold less the burst counted ahead (192 frames here), in
    // whole milliseconds.
    const std::string all = r.out + r.err;
    const size_t at = all.find("buffer_size");
    ASSERT_NE(at, std::string::npos) << all;
    const long buffer = std::strtol(all.c_str() + all.find(':', at) + 1, nullptr, 10);
    EXPECT_EQ(buffer, (static_cast<long>(velmora_ring_max_fill(12000)) - 192) / 48 * 48) << all;

    std::vector<float> out;
    ASSERT_TRUE(relay_output(relay, &out)) << relay.log();
    std::vector<float> sound = without_silent_frames(out);
    ASSERT_EQ(sound.size(), pattern.size()) << "frames lost or repeated; aplay said: " << r.err;
    size_t first_bad = 0;
    while (first_bad < frames && sound[2 * first_bad] == pattern[2 * first_bad] &&
           sound[2 * first_bad + 1] == pattern[2 * first_bad + 1])
        ++first_bad;
    EXPECT_EQ(first_bad, frames) << "frames overwritten from pattern frame " << first_bad
                                 << " (the index wrap is at 20000)";
}

// The raw PCM also takes S16_LE and S32_LE and converts them in the plugin:
// full scale is 2^15 (2^31) = 1.0, so every 16-bit sample has an exact
// float, and a 32-bit one the nearest float.
TEST(RawPcm, IntegerFormatsAreConvertedExactly) {
    for (int bits : {16, 32}) {
        SCOPED_TRACE(bits);
        Relay relay(verbose_relay());
        ASSERT_TRUE(relay.started()) << relay.log();
        AlsaEnv alsa(relay.socket_path());
        const size_t frames = 24000;
        std::vector<int32_t> pattern(frames * 2);
        std::vector<float> expected(frames * 2);
        for (size_t i = 0; i < pattern.size(); ++i) {
            // Distinct, nonzero, both signs; 16-bit files keep the high half.
            uint32_t v = static_cast<uint32_t>((i * 2654435761u) % 4294901759u) | 0x10000u;
            if (bits == 16) v &= 0xFFFF0000u;
            pattern[i] = static_cast<int32_t>(v);
            expected[i] = static_cast<float>(static_cast<double>(pattern[i]) / 2147483648.0);
        }
        ASSERT_TRUE(alsa_test::write_int_wav(alsa.file("int.wav"), pattern, bits));
        auto r = alsa.run({APLAY_BIN, "-q", "-D", "velmora_raw", alsa.file("int.wav")});
        ASSERT_EQ(r.code, 0) << r.err;

        std::vector<float> out;
        ASSERT_TRUE(relay_output(relay, &out)) << relay.log();
        std::vector<float> sound = without_silent_frames(out);
        ASSERT_EQ(sound.size(), expected.size()) << "frames lost or repeated; aplay said: " << r.err;
        EXPECT_EQ(0, std::memcmp(sound.data(), expected.data(), expected.size() * sizeof(float)));
    }
}

// The plug wrapper converts an s16 44.1 kHz file: same pitch, same length.
TEST(PlugPlayback, S16At44100PlaysAtTheRightPitch) {
    Relay relay(verbose_relay());
    ASSERT_TRUE(relay.started()) << relay.log();
    AlsaEnv alsa(relay.socket_path());
    ASSERT_TRUE(alsa_test::write_wav(alsa.file("tone.wav"), sine(44100, 1000, 44100), 44100, true));
    auto r = alsa.run({APLAY_BIN, "-q", "-D", "velmora", alsa.file("tone.wav")});
    ASSERT_EQ(r.code, 0) << r.err;

    std::vector<float> out;
    ASSERT_TRUE(relay_output(relay, &out)) << relay.log();
    auto [first, last] = alsa_test::sounding_span(out, 2);
    ASSERT_GT(last, first);
    EXPECT_NEAR(static_cast<double>(last - first), 48000.0, 480.0) << "one second of sound expected";
    // The converter's edges are not part of the tone; measure the body.
    size_t edge = (last - first) / 10;
    EXPECT_NEAR(alsa_test::zero_cross_hz(out, 2, 0, first + edge, last - edge, kRate), 1000.0, 2.0);
    EXPECT_NEAR(alsa_test::zero_cross_hz(out, 2, 1, first + edge, last - edge, kRate), 1000.0, 2.0);
}

// A 2 s stereo 48000 Hz recording of the engine's capture tone: its pitch
// within `hz` and no span lost or repeated. The start is skipped, where the
// shared capture stream is still starting.
void expect_capture_tone(const std::string& file, double hz) {
    std::vector<float> rec;
    int ch = 0, rate = 0;
    ASSERT_TRUE(test_support::read_wav(file, &rec, &ch, &rate));
    ASSERT_EQ(ch, 2);
    ASSERT_EQ(rate, kRate);
    size_t frames = rec.size() / 2;
    ASSERT_GE(frames, size_t{90000});
    EXPECT_NEAR(alsa_test::zero_cross_hz(rec, 2, 0, frames / 2, frames, kRate), alsa_test::kCaptureHz, hz);
    EXPECT_NEAR(alsa_test::zero_cross_hz(rec, 2, 1, frames / 2, frames, kRate), alsa_test::kCaptureHz, hz);
    EXPECT_EQ(alsa_test::irregular_periods(rec, frames / 2, frames, alsa_test::kCapturePeriod), 0u)
        << "the recording has gaps or repeats";
}

// arecord reads the relay's microphone: the engine's capture tone,
// and the relay counts it as a consumer only while it records.
TEST(Capture, ArecordRecordsTheCaptureTone) {
    Relay relay(verbose_relay());
    ASSERT_TRUE(relay.started()) << relay.log();
    AlsaEnv alsa(relay.socket_path());
    // Float is the ring's own format, S16_LE is converted in the plugin,
    // and mmap access takes the other transfer path.
    struct Case {
        const char* format;
        const char* access;
    } cases[] = {{"FLOAT_LE", nullptr}, {"S16_LE", nullptr}, {"FLOAT_LE", "-M"}};
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.format) + (c.access ? " mmap" : ""));
        std::vector<std::string> argv = {ARECORD_BIN, "-q", "-D", "velmora_raw", "-f", c.format, "-c", "2",
                                         "-r", "48000", "-d", "2"};
        if (c.access) argv.push_back(c.access);
        argv.push_back(alsa.file("rec.wav"));
        auto r = alsa.run(argv);
        ASSERT_EQ(r.code, 0) << r.err << relay.log();
        expect_capture_tone(alsa.file("rec.wav"), 5.0);
    }
}

// velmora_raw records at 48000 Hz before it knows the relay's capture rate
// (the open does not reach the relay): a device that grants the relay
// another rate is converted from, at the true pitch and without gaps.
TEST(Capture, RawPcmRecordsAt48000WhateverTheRelaysCaptureRate) {
    for (const char* capture_rate : {"44100", "16000"}) {
        SCOPED_TRACE(capture_rate);
        RelayOptions o = verbose_relay();
        o.env["AAUDIO_HOST_CAPTURE_RATE"] = capture_rate;
        Relay relay(o);
        ASSERT_TRUE(relay.started()) << relay.log();
        AlsaEnv alsa(relay.socket_path());
        auto r = alsa.run({ARECORD_BIN, "-q", "-D", "velmora_raw", "-f", "FLOAT_LE", "-c", "2", "-r", "48000", "-d",
                           "2", alsa.file("rec.wav")});
        ASSERT_EQ(r.code, 0) << r.err << relay.log();
        EXPECT_TRUE(relay.wait_log(std::string("got rate=") + capture_rate)) << relay.log();
        expect_capture_tone(alsa.file("rec.wav"), 0.5);
    }
}

// An application that rewinds and writes the same frames again (as a
// PulseAudio sink does when a new stream joins) has each frame played once:
// the rewritten frames replace the queued ones, none is played twice.
TEST(RawPcm, RewindReplacesQueuedFrames) {
    Relay relay(verbose_relay());
    ASSERT_TRUE(relay.started()) << relay.log();
    AlsaEnv alsa(relay.socket_path());
    auto r = alsa.run({PCM_PROBE_BIN, "velmora_raw", "rewind"});
    ASSERT_EQ(r.out, "ok\n") << r.err;
    std::vector<float> out;
    ASSERT_TRUE(relay_output(relay, &out)) << relay.log();
    std::vector<float> pattern = float_pattern(48000); // the probe plays the same frames
    std::vector<float> sound = without_silent_frames(out);
    ASSERT_EQ(sound.size(), pattern.size()) << "frames lost or played twice";
    EXPECT_EQ(0, std::memcmp(sound.data(), pattern.data(), pattern.size() * sizeof(float)));
}

// Driven through alsa-lib: a writer that stops long enough sees -EPIPE,
// snd_pcm_recover brings the stream back and it plays on, snd_pcm_delay
// never fails or goes wild; frames written before the start are not played
// until snd_pcm_start; mmap capture loses no frames however often the
// application asks what is available.
TEST(Probe, AlsaLibScenarios) {
    for (const char* mode : {"stall", "prestart", "mmap-capture"}) {
        SCOPED_TRACE(mode);
        Relay relay(verbose_relay());
        ASSERT_TRUE(relay.started()) << relay.log();
        AlsaEnv alsa(relay.socket_path());
        auto r = alsa.run({PCM_PROBE_BIN, "velmora_raw", mode});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "ok\n") << r.err;
    }
}

// Without a relay (no socket at the path) opening fails at once, as it
// always did; a socket nobody listens at, or a relay that refuses the
// hello, can only be found out by connecting, which waits for the first
// write (aplay) or start (arecord): that fails at once. Either way with a
// message that says why, and the program exits with an error; nothing waits.
// (The open does not reach the relay: probing a device costs it nothing,
// probe_cost_test.cpp.)
TEST(Refusal, OpenOrFirstWriteFailsPromptlyWithAClearMessage) {
    test_support::TempDir dir;
    ASSERT_TRUE(alsa_test::write_wav(dir.file("p.wav"), float_pattern(4800), kRate, false));
    auto fails = [&](const AlsaEnv& alsa, std::vector<std::string> argv, const std::string& message,
                     const std::string& error) {
        SCOPED_TRACE(argv[0] + " " + argv[3]);
        auto start = std::chrono::steady_clock::now();
        auto r = alsa.run(argv, 20s);
        auto took = std::chrono::steady_clock::now() - start;
        EXPECT_NE(r.code, 0);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(error), std::string::npos) << r.err;
        EXPECT_LT(took, 10s);
    };
    const std::vector<std::string> aplay = {APLAY_BIN, "-q", "-D", "velmora_raw", dir.file("p.wav")};
    const std::vector<std::string> arecord = {ARECORD_BIN, "-q", "-D", "velmora", "-f", "S16_LE", "-c", "2",
                                              "-r", "44100", "-d", "1", dir.file("rec.wav")};
    {
        SCOPED_TRACE("no relay");
        const std::string message = "velmora: cannot use the relay: relay not running: nothing listens at";
        fails(AlsaEnv(""), aplay, message, "audio open error: Connection refused");
        fails(AlsaEnv(""), arecord, message, "audio open error: Connection refused");
    }
    {
        SCOPED_TRACE("a socket left behind, nobody listening");
        const std::string stale = dir.file("stale-socket");
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        stale.copy(addr.sun_path, sizeof addr.sun_path - 1);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
        close(fd);  // bound, never listening: a connect is refused
        // Named by the PCM's socket field (a link to it would be named a link).
        const AlsaEnv alsa("", "pcm.velmora_relay.socket \"" + stale + "\"\n");
        const std::string message = "velmora: cannot use the relay: relay not running: nothing listens at " + stale;
        fails(alsa, aplay, message, "write error: Connection refused");
        fails(alsa, arecord, message, "read error: Connection refused");
    }
    {
        SCOPED_TRACE("the relay cannot open an output stream");
        Relay relay(verbose_relay());
        ASSERT_TRUE(relay.started()) << relay.log();
        AlsaEnv alsa(relay.socket_path());
        {
            // The engine's control socket comes up with its first use.
            relay_process::RawClient warm;
            ASSERT_TRUE(warm.handshake(relay.socket_path(), relay_process::Hello{}));
        }
        ASSERT_TRUE(test_support::wait_until([&] { return relay_process::engine_streams(relay).empty(); }, 20s));
        auto reply = relay.control("fail-open 2 -896");
        ASSERT_FALSE(reply.empty());
        ASSERT_EQ(reply.back().rfind("ok", 0), 0u) << reply.back();
        const std::string message =
            "velmora: cannot use the relay: the relay refused the hello: AAUDIO_ERROR_INTERNAL (-896)";
        fails(alsa, aplay, message, "write error: Connection refused");
        fails(alsa, arecord, message, "read error: Connection refused");
    }
}

// Fields the plugin does not know are refused, and so are values of the
// wrong kind; known fields open normally.
TEST(Config, UnknownOrMistypedFieldsAreRefused) {
    Relay relay(verbose_relay());
    ASSERT_TRUE(relay.started()) << relay.log();
    AlsaEnv alsa(relay.socket_path(),
                 "pcm.v_unknown { type velmora bufsize 10 }\n"
                 "pcm.v_badtype { type velmora ms \"ten\" }\n"
                 "pcm.v_tuned { type velmora ms 40 maxms 200 adaptive false decay no watchdog true exclusive "
                 "false perf power-saving name \"tuned\" id 42 }\n");
    test_support::TempDir dir;
    ASSERT_TRUE(alsa_test::write_wav(dir.file("p.wav"), float_pattern(4800), kRate, false));
    struct Case {
        const char* pcm;
        const char* message;
    } cases[] = {{"v_unknown", "velmora: unknown field bufsize"}, {"v_badtype", "velmora: ms must be an integer"}};
    for (auto& c : cases) {
        auto r = alsa.run({APLAY_BIN, "-q", "-D", c.pcm, dir.file("p.wav")});
        EXPECT_NE(r.code, 0) << c.pcm;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.pcm << ": " << r.err;
        EXPECT_NE(r.err.find("Invalid argument"), std::string::npos) << c.pcm << ": " << r.err;
    }
    auto r = alsa.run({APLAY_BIN, "-q", "-D", "v_tuned", dir.file("p.wav")});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(relay.wait_log("[42] hello from tuned: perf=2 share=1 adaptive=0 decay=0 watchdog=1 mic=0 ms=40 "
                               "maxms=200"))
        << relay.log();
}

}  // namespace
