// SPDX-License-Identifier: MIT
// Buffer and period requests against both shipped PCMs, in every format,
// both directions: each is either refused at hw_params or plays and
// records clean, and what is granted depends on the ring's fixed layout
// alone, the same frames in every format and on every run.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

#include "alsa_env.h"
#include "external_tools.h"
#include "log_lines.h"
#include "relay_harness.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;

struct Request {
    const char* name;
    long buffer, period;  // frames; the PCM grants the nearest it allows
};
constexpr Request kRequests[] = {{"tiny", 16, 8}, {"odd", 1000, 77}, {"large", 100000, 20000}};
constexpr const char* kPcms[] = {"velmora_raw", "velmora"};
constexpr const char* kFormats[] = {"FLOAT_LE", "S16_LE", "S32_LE"};

struct Grant {
    bool refused = false;
    long buffer = 0, period = 0;
    bool operator==(const Grant&) const = default;
};

// pcm-probe's first line: "granted <buffer> <period>" or "refused ...".
Grant parse_grant(const std::string& out) {
    Grant g;
    std::istringstream in(out);
    std::string word;
    in >> word;
    if (word == "refused") g.refused = true;
    else in >> g.buffer >> g.period;
    return g;
}

std::string describe(const Grant& g) {
    return g.refused ? "refused" : std::to_string(g.buffer) + "/" + std::to_string(g.period);
}

// The probe's playback: left sine, right cosine of 441 Hz, never both
// zero, so the silence a loaded machine's underrun inserts can be taken
// out; what remains must be the tone with no span lost or repeated.
void expect_tone_played(relay_process::Relay& relay, const std::string& what) {
    ASSERT_TRUE(relay.wait_log("gone (")) << what << relay.log();
    std::vector<float> out;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            auto wavs = alsa_test::output_wavs(relay.output_dir());
            int ch = 0;
            return !wavs.empty() && test_support::read_wav(wavs.front(), &out, &ch, nullptr) && ch == 2;
        },
        20s))
        << what;
    std::vector<float> sound;
    for (size_t i = 0; i + 1 < out.size(); i += 2)
        if (out[i] != 0.0f || out[i + 1] != 0.0f) sound.insert(sound.end(), {out[i], out[i + 1]});
    size_t frames = sound.size() / 2;
    EXPECT_NEAR(static_cast<double>(frames), kRate / 2.0, 2.0) << what << ": frames lost or repeated";
    EXPECT_EQ(alsa_test::irregular_periods(sound, 0, frames, kRate / 441.0), 0u) << what;
}

class BufferLimits : public ::testing::TestWithParam<const char*> {};

TEST_P(BufferLimits, EveryRequestIsRefusedOrClean) {
    const std::string direction = GetParam();
    const bool capture = direction == "capture";
    for (const char* pcm : kPcms) {
        // The smallest grant, per format, on two runs.
        std::vector<Grant> tiny;
        for (int round = 0; round < 2; ++round) {
            for (const Request& req : kRequests) {
                if (round > 0 && req.name != std::string("tiny")) continue;  // the second run: the smallest only
                for (const char* format : kFormats) {
                    std::string what = std::string(pcm) + " " + direction + " " + format + " " + req.name +
                                       " round " + std::to_string(round);
                    SCOPED_TRACE(what);
                    relay_process::RelayOptions o;
                    o.extra_args = {"--log"};
                    o.env = {{"AAUDIO_HOST_CAPTURE", alsa_test::kCaptureSpec}};
                    relay_process::Relay relay(o);
                    ASSERT_TRUE(relay.started()) << relay.log();
                    alsa_test::AlsaEnv alsa(relay.socket_path());
                    auto r = alsa.run({PCM_PROBE_BIN, pcm, "limits", direction, format, std::to_string(req.buffer),
                                       std::to_string(req.period)});
                    ASSERT_EQ(r.code, 0) << r.out << r.err;
                    ASSERT_NE(r.out.find("ok\n"), std::string::npos) << r.out << r.err;
                    Grant g = parse_grant(r.out);
                    if (req.name == std::string("tiny")) tiny.push_back(g);
                    if (g.refused) continue;
                    EXPECT_GE(g.buffer, 2 * g.period) << describe(g);
                    if (!capture) expect_tone_played(relay, what);
                }
            }
        }
        // The same smallest buffer in every format and on both runs: it
        // depends on nothing the relay changes while it runs.
        ASSERT_FALSE(tiny.empty());
        for (const Grant& g : tiny) EXPECT_EQ(g, tiny.front()) << pcm << ": " << describe(g) << " against " << describe(tiny.front());
    }
}

INSTANTIATE_TEST_SUITE_P(Directions, BufferLimits, ::testing::Values("playback", "capture"),
                         [](const auto& info) { return std::string(info.param); });

// The native PCM's limits (velmora_raw) are fixed before the PCM reaches the
// relay (hw_params does not connect), so they come from the ring's fixed
// layout and a nominal burst of 192 frames: playback takes 2 bursts plus a
// 16-frame period up to what the ring may hold queued (2^32 mod 12000 =
// 11296) less a burst, in whole milliseconds (11088 frames, 231 ms),
// capture 2 bursts up to what the 48 kHz in ring may hold (2^32 mod 9600 =
// 4096) less a burst. A device with bursts of 240 or 480 frames gets the
// same grants, and the smallest and largest of them play and record clean.
TEST(BufferLimitsOfTheRing, SameGrantsWhateverTheBurstAndTheyRunClean) {
    const Grant smallest_out{false, 400, 16}, largest_out{false, 11088, 5544};
    const Grant smallest_in{false, 384, 16}, largest_in{false, 3904, 1952};
    for (const char* burst : {"192", "240", "480"}) {
        for (const char* direction : {"playback", "capture"}) {
            const bool capture = direction == std::string("capture");
            for (auto [req, want] : {std::pair{kRequests[0], capture ? smallest_in : smallest_out},
                                     std::pair{kRequests[2], capture ? largest_in : largest_out}}) {
                const std::string what = std::string("burst ") + burst + " " + direction + " " + req.name;
                SCOPED_TRACE(what);
                relay_process::RelayOptions o;
                o.extra_args = {"--log"};
                o.env = {{"AAUDIO_HOST_CAPTURE", alsa_test::kCaptureSpec}, {"AAUDIO_HOST_BURST", burst}};
                relay_process::Relay relay(o);
                ASSERT_TRUE(relay.started()) << relay.log();
                alsa_test::AlsaEnv alsa(relay.socket_path());
                auto r = alsa.run({PCM_PROBE_BIN, "velmora_raw", "limits", direction, "S16_LE",
                                   std::to_string(req.buffer), std::to_string(req.period)});
                EXPECT_EQ(describe(parse_grant(r.out)), describe(want)) << r.out << r.err;
                EXPECT_EQ(r.code, 0) << r.out << r.err;
                EXPECT_NE(r.out.find("ok\n"), std::string::npos) << r.out << r.err;
                if (!capture) expect_tone_played(relay, what);
            }
        }
    }
}

// Through the plug PCM with its defaults, any channel count and rate plays.
TEST(PlugPlayback, ChannelCountsAndRatesPlayWithDefaults) {
    relay_process::RelayOptions o;
    o.extra_args = {"--log"};
    relay_process::Relay relay(o);
    ASSERT_TRUE(relay.started()) << relay.log();
    alsa_test::AlsaEnv alsa(relay.socket_path());
    size_t played = 0;
    for (int channels : {1, 3, 4, 6}) {
        for (int rate : {8000, 22050, 44100}) {
            std::string what = std::to_string(channels) + " channels at " + std::to_string(rate) + " Hz";
            SCOPED_TRACE(what);
            std::string file = alsa.file("t.wav");
            auto gen = test_support::run({relay_process::find_program("sox"), "-n", "-r", std::to_string(rate), "-c", std::to_string(channels), "-b",
                                          "16", file, "synth", "0.3", "sine", "440"});
            ASSERT_EQ(gen.code, 0) << gen.err;
            auto r = alsa.run({APLAY_BIN, "-q", "-D", "velmora", file});
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.err, "");
            ++played;
            ASSERT_TRUE(test_support::wait_until(
                [&] { return test_support::relay_log_lines_with(relay.log(), "] gone (") >= played; }, 20s))
                << relay.log();
        }
    }
    // Each run reached the relay as sound of about its length.
    auto wavs = alsa_test::output_wavs(relay.output_dir());
    ASSERT_EQ(wavs.size(), played);
    for (const std::string& wav : wavs) {
        std::vector<float> out;
        int ch = 0;
        ASSERT_TRUE(test_support::read_wav(wav, &out, &ch, nullptr)) << wav;
        auto [first, last] = alsa_test::sounding_span(out, 2);
        EXPECT_NEAR(static_cast<double>(last - first), 0.3 * kRate, 0.03 * kRate) << wav;
    }
}

}  // namespace
