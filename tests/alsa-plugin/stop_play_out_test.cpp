// SPDX-License-Identifier: MIT
// A relay stopped by SIGTERM right after its last client finished keeps
// nothing back from what the device played: the engine's WAV holds the whole
// file. And a client that goes on playing does not hold the stop back for
// longer than the relay's second of play-out.
#include <gtest/gtest.h>

#include <csignal>

#include "alsa_env.h"
#include "counting_pattern.h"
#include "relay_harness.h"
#include "wait_until.h"

using namespace std::chrono_literals;

namespace {

TEST(StopPlayOut, SigtermRightAfterAplayEndsKeepsEveryFrame) {
    relay_process::Relay relay;
    ASSERT_TRUE(relay.started()) << relay.log();
    alsa_test::AlsaEnv alsa(relay.socket_path());
    const size_t frames = 8 * 48000;
    ASSERT_TRUE(alsa_test::write_int_wav(alsa.file("count.wav"), alsa_test::counting_pattern(frames), 16));

    test_support::Process aplay;
    ASSERT_TRUE(aplay.start({APLAY_BIN, "-q", "-D", "velmora_raw", "--buffer-size=1920", "--period-size=480",
                             alsa.file("count.wav")},
                            alsa.env(), alsa.file("")));
    auto played = aplay.wait(120s);
    auto stopped = relay.stop(SIGTERM);  // at once, with no look at the relay in between
    ASSERT_TRUE(played.has_value());
    EXPECT_EQ(*played, 0) << aplay.stderr_text();
    ASSERT_TRUE(stopped.has_value()) << relay.log();
    EXPECT_EQ(*stopped, 0) << relay.log();
    EXPECT_NE(relay.log().find("exiting"), std::string::npos) << relay.log();

    auto wavs = alsa_test::output_wavs(relay.output_dir());
    ASSERT_EQ(wavs.size(), 1u);
    std::vector<float> out;
    int ch = 0;
    ASSERT_TRUE(test_support::read_wav(wavs.front(), &out, &ch, nullptr));
    ASSERT_EQ(ch, 2);
    EXPECT_EQ(alsa_test::counting_pattern_mismatch(out, frames), "") << relay.log();
}

TEST(StopPlayOut, AClientStillPlayingDoesNotHoldTheStopBack) {
    relay_process::Relay relay;
    ASSERT_TRUE(relay.started()) << relay.log();
    alsa_test::AlsaEnv alsa(relay.socket_path());
    const size_t frames = 60 * 48000;
    ASSERT_TRUE(alsa_test::write_int_wav(alsa.file("count.wav"), alsa_test::counting_pattern(frames), 16));
    test_support::Process aplay;
    ASSERT_TRUE(aplay.start({APLAY_BIN, "-q", "-D", "velmora_raw", alsa.file("count.wav")}, alsa.env(),
                            alsa.file("")));
    ASSERT_TRUE(test_support::wait_until([&] { return alsa_test::any_output_sounds(relay.output_dir()); }, 30s))
        << relay.log() << aplay.stderr_text();

    const auto before = std::chrono::steady_clock::now();
    auto stopped = relay.stop(SIGTERM);
    const auto took = std::chrono::steady_clock::now() - before;
    ASSERT_TRUE(stopped.has_value()) << relay.log();
    EXPECT_EQ(*stopped, 0) << relay.log();
    // One second of play-out at most, and a generous margin for a loaded machine.
    EXPECT_LT(took, 6s) << relay.log();
    EXPECT_NE(relay.log().find("exiting"), std::string::npos) << relay.log();
    // The client learns that the relay has gone.
    auto ended = aplay.wait(60s);
    ASSERT_TRUE(ended.has_value());
    EXPECT_NE(*ended, 0);
}

}  // namespace
