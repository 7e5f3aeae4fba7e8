// SPDX-License-Identifier: MIT
// The relay serves a client that asks for a deep device buffer in power
// saving mode (the mixer path: 20 ms bursts, the stream asleep in between)
// and every other low-latency client as before, and the audio of both comes
// out whole and in order: velmora-play against the real relay, the mode read
// from the status socket, the frames from the host engine's WAV.
#include <string>
#include <vector>

#include "pattern.h"
#include "relay_harness.h"
#include "status_reader.h"

namespace {

using namespace relay_process;

#ifdef VELMORA_PLAY_BIN

constexpr uint32_t kFrames = 96000;  // 2 s: the status is read while it plays

bool write_pattern_wav(const std::string& path) {
    std::vector<float> frames(2 * kFrames);
    for (uint32_t k = 0; k < kFrames; ++k) pattern_frame(k, &frames[2 * k]);
    return test_support::write_float_wav(path, frames, 2, 48000);
}

struct ModeCase {
    const char* name;
    std::vector<std::string> options;  // velmora-play's, on top of its defaults
    int perf;                          // granted, as the status socket shows it
    int burst;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class PowerMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(PowerMode, TheWishPicksTheModeAndEveryFramePlaysInOrder) {
    const ModeCase& c = GetParam();
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const std::string file = relay.dir().file("pattern.wav");
    ASSERT_TRUE(write_pattern_wav(file));

    std::vector<std::string> argv = {VELMORA_PLAY_BIN, "--socket", relay.socket_path(), "--quiet", "--id", "7"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(file);
    test_support::Process play;
    ASSERT_TRUE(play.start(argv, {}, relay.dir().path()));

    // While it plays: the status socket names the mode the device granted.
    json client;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            auto reply = status_request(relay.socket_path() + ".status", "clients");
            if (!reply) return false;
            for (const json& s : serving(*reply))
                if (s.value("id", 0) == 7) client = s;
            return !client.is_null();
        },
        60s))
        << relay.log();
    EXPECT_EQ(client["perf"]["granted"], c.perf) << client.dump();
    EXPECT_EQ(client["burst"], c.burst) << client.dump();

    const auto code = play.wait(120s);
    ASSERT_TRUE(code) << "velmora-play did not end";
    EXPECT_EQ(*code, 0) << play.stderr_text();
    ASSERT_TRUE(relay.wait_log("[7] gone", 60s)) << relay.log();
    EXPECT_TRUE(relay.wait_log("[7] open: buffer ")) << relay.log();
    EXPECT_NE(relay.log().find("burst " + std::to_string(c.burst) + " "), std::string::npos) << relay.log();
    EXPECT_TRUE(wav_holds_pattern(relay.wav(1), kFrames));
}

// velmora-play asks for low latency and 8 ms by default; --ms is its wish
// for the device buffer. From four mixer bursts (80 ms) on, power saving.
const ModeCase kModes[] = {
    {"default_stays_low_latency", {}, 12, 192},
    {"just_below_four_mixer_bursts_stays_low_latency", {"--ms", "79"}, 12, 192},
    {"four_mixer_bursts_sleep", {"--ms", "80"}, 11, 960},
    {"a_200_ms_player_sleeps", {"--ms", "200"}, 11, 960},
    {"frames_count_as_the_wish_too", {"--bf", "9600"}, 11, 960},
    {"an_explicit_none_is_kept", {"--perf", "0"}, 10, 960},
};
INSTANTIATE_TEST_SUITE_P(Wishes, PowerMode, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

#endif  // VELMORA_PLAY_BIN

}  // namespace
