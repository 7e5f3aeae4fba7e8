// SPDX-License-Identifier: MIT
// The stream follows the sink's state in a running daemon, teardown while
// audio plays does not deadlock, and repeated load/play/unload leaks nothing.
#include "pa_daemon.h"

#include <gtest/gtest.h>

#include <regex>

using namespace pa_test;

namespace {

class StateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(daemon_.start(&why)) << why;
        ASSERT_TRUE(make_tone(daemon_.dir() + "/short.wav", 440, 0.3, 0.3));
    }
    void TearDown() override { EXPECT_TRUE(daemon_.stop()) << daemon_.log(); }

    // The single output stream of the host engine, once it is in `state`.
    bool wait_stream_state(int id, const std::string& state) {
        return test_support::wait_until([&] { auto s = daemon_.engine_stream(id); return s && s->state == state; },
                                        20s, 20ms);
    }
    // True when the stream's callbacks go on (at least `n` more arrive).
    bool callbacks_advance(int id, long long n = 20) {
        auto s = daemon_.engine_stream(id);
        if (!s) return false;
        long long from = s->callbacks;
        return test_support::wait_until(
            [&] { auto t = daemon_.engine_stream(id); return t && t->callbacks >= from + n; }, 20s, 20ms);
    }
    int only_stream_id() {
        std::vector<EngineStream> s = daemon_.engine_streams();
        return s.size() == 1 ? s[0].id : -1;
    }

    Daemon daemon_;
};

TEST_F(StateTest, SuspendStopsTheStreamAndResumeStartsIt) {
    ASSERT_GE(daemon_.load_module("module-quillon-sink"), 0) << daemon_.log();
    int id = only_stream_id();
    ASSERT_GT(id, 0);
    ASSERT_TRUE(wait_stream_state(id, "started"));
    ASSERT_TRUE(callbacks_advance(id));

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(daemon_.pactl({"suspend-sink", "AAudioSink", "1"}).code, 0);
        EXPECT_TRUE(wait_stream_state(id, "stopped"));
        EXPECT_EQ(daemon_.sink_state("AAudioSink"), "SUSPENDED");
        ASSERT_EQ(daemon_.pactl({"suspend-sink", "AAudioSink", "0"}).code, 0);
        EXPECT_TRUE(wait_stream_state(id, "started"));
        EXPECT_TRUE(callbacks_advance(id));
    }
}

TEST_F(StateTest, IdleKeepsTheStreamRunning) {
    ASSERT_GE(daemon_.load_module("module-quillon-sink"), 0) << daemon_.log();
    int id = only_stream_id();
    ASSERT_TRUE(wait_stream_state(id, "started"));

    test_support::RunResult played = daemon_.paplay("AAudioSink", daemon_.dir() + "/short.wav");
    ASSERT_EQ(played.code, 0) << played.err;
    EXPECT_TRUE(daemon_.wait_log("AAudioSink: state: IDLE -> RUNNING"));
    EXPECT_TRUE(daemon_.wait_log("AAudioSink: state: RUNNING -> IDLE"));
    EXPECT_EQ(daemon_.sink_state("AAudioSink"), "IDLE");
    // Still the same stream, never stopped, still called back.
    EXPECT_EQ(daemon_.engine_stream(id)->state, "started");
    EXPECT_TRUE(callbacks_advance(id));
    EXPECT_EQ(daemon_.engine_streams().size(), 1u);
}

TEST_F(StateTest, UnloadWhilePlayingReturnsPromptly) {
    int module = daemon_.load_module("module-quillon-sink");
    ASSERT_GE(module, 0) << daemon_.log();
    int id = only_stream_id();
    std::string long_tone = daemon_.dir() + "/long.wav";
    ASSERT_TRUE(make_tone(long_tone, 440, 0.3, 60));
    test_support::Process player;
    ASSERT_TRUE(daemon_.start_player(&player, "AAudioSink", long_tone));
    ASSERT_TRUE(test_support::wait_until([&] { return daemon_.sink_state("AAudioSink") == "RUNNING"; }, 20s));
    ASSERT_TRUE(callbacks_advance(id));

    // A deadlock between AAudio's callback thread and the I/O thread would
    // hang the daemon's main thread here; pactl gives up after its time-out.
    auto begin = std::chrono::steady_clock::now();
    test_support::RunResult r = daemon_.pactl({"unload-module", std::to_string(module)}, 20s);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
    EXPECT_EQ(daemon_.pactl({"info"}, 10s).code, 0);
    EXPECT_FALSE(daemon_.sink_state("AAudioSink"));
    EXPECT_TRUE(daemon_.engine_streams().empty());
    EXPECT_TRUE(player.wait(20s).has_value());
}

TEST_F(StateTest, FiftyLoadPlayUnloadCyclesLeakNothing) {
    auto cycle = [&] {
        int module = daemon_.load_module("module-quillon-sink");
        if (module < 0) return false;
        test_support::RunResult played = daemon_.paplay("AAudioSink", daemon_.dir() + "/short.wav");
        bool ok = played.code == 0;
        return daemon_.unload_module(module) && ok;
    };
    // The first cycle may start threads that stay for good (the engine's
    // control socket, PulseAudio's own helpers); count from after it.
    ASSERT_TRUE(cycle()) << daemon_.log();
    int baseline = daemon_.thread_count();
    ASSERT_GT(baseline, 0);

    for (int i = 0; i < 50; ++i) ASSERT_TRUE(cycle()) << "cycle " << i << "\n" << daemon_.log();

    EXPECT_TRUE(test_support::wait_until([&] { return daemon_.thread_count() <= baseline; }, 20s))
        << daemon_.thread_count() << " threads, " << baseline << " after the first cycle";
    EXPECT_TRUE(daemon_.engine_streams().empty());
    std::vector<std::string> stats = daemon_.engine("stats");
    ASSERT_FALSE(stats.empty());
    EXPECT_EQ(stats.back(), "ok opened=51 closed=51 misuse=0");
    EXPECT_EQ(daemon_.log_lines("aaudio-sink: perf_mode=").size(), 51u);
    EXPECT_TRUE(daemon_.log_lines("Assertion").empty()) << daemon_.log();
}

}  // namespace
