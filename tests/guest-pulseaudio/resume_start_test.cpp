// SPDX-License-Identifier: MIT
// A sound after an idle spell keeps its start: the suspended sink resumes
// for a new stream and connects to the relay again, and until the
// connection is there it renders nothing (it used to render and drop, which
// cut the first milliseconds off every sound after a suspend: on a phone,
// where the relay's AAudio open takes tens of milliseconds, the start of
// every notification). The relay is held stopped while the stream starts,
// so the connection comes only after the sink has resumed.
#include <gtest/gtest.h>

#include <csignal>

#include "guest_daemon.h"

using namespace guest_pa;

namespace {

TEST(GuestResume, FirstFramesAfterASuspendReachTheRelay) {
    GuestDaemon g;
    std::string why;
    ASSERT_TRUE(g.start_relay(&why)) << why;
    ASSERT_TRUE(g.start_daemon(&why, {"module-suspend-on-idle timeout=1"})) << why;
    ASSERT_TRUE(test_support::wait_until([&] { return g.daemon().sink_state(kSink) == "SUSPENDED"; }, 30s, 20ms))
        << g.daemon().log();
    constexpr int64_t kFrames = 48000;
    ASSERT_TRUE(write_counting_wav(g.file("count.wav"), kFrames));

    g.relay().process().signal(SIGSTOP);
    test_support::Process player;
    ASSERT_TRUE(g.daemon().start_player(&player, kSink, g.file("count.wav")));
    const bool resumed =
        test_support::wait_until([&] { return g.daemon().sink_state(kSink) == "RUNNING"; }, 30s, 5ms);
    g.relay().process().signal(SIGCONT);
    ASSERT_TRUE(resumed) << g.daemon().log();

    std::optional<int> code = player.wait(60s);
    ASSERT_TRUE(code.has_value()) << "paplay never ended";
    ASSERT_EQ(*code, 0) << player.stderr_text();
    ASSERT_TRUE(g.stop_after_last_frame(kFrames, &why)) << why;
    const CountingPlay play = counting_play(g.relay().output_dir(), kFrames);
    EXPECT_TRUE(play.found) << "no counting frame reached the relay\n" << g.daemon().log();
    EXPECT_EQ(play.fault, "") << g.daemon().log();
}

}  // namespace
