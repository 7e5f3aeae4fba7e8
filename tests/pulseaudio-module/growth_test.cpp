// SPDX-License-Identifier: MIT
// Xruns injected into the running stream grow the device buffer by one burst
// per callback up to the limit, each step with its debug line.
#include "pa_daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

using namespace pa_test;

namespace {

struct Growth {
    int frames;
    int xruns;
};

std::vector<Growth> growth_lines(const Daemon& d) {
    std::vector<Growth> out;
    std::regex re(R"(aaudio-sink: grew buffer to (\d+) frames after (\d+) xruns)");
    for (const std::string& l : d.log_lines("aaudio-sink: grew buffer")) {
        std::smatch m;
        if (std::regex_search(l, m, re)) out.push_back({std::stoi(m[1]), std::stoi(m[2])});
    }
    return out;
}

class GrowthTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ASSERT_TRUE(daemon_.start(&why)) << why;
    }
    void TearDown() override { EXPECT_TRUE(daemon_.stop()) << daemon_.log(); }

    int load(const std::string& args) {
        if (daemon_.load_module("module-quillon-sink", args) < 0) return -1;
        std::vector<EngineStream> s = daemon_.engine_streams();
        if (s.size() != 1) return -1;
        int id = s[0].id;
        bool started = test_support::wait_until(
            [&] { auto e = daemon_.engine_stream(id); return e && e->state == "started" && e->callbacks > 10; }, 20s);
        return started ? id : -1;
    }
    bool xruns(int id, int n) {
        std::vector<std::string> r = daemon_.engine("xrun " + std::to_string(id) + " " + std::to_string(n));
        return !r.empty() && r.back() == "ok";
    }
    // Waits until at least `n` more callbacks have run, so the module has had
    // its chances to react.
    bool let_callbacks_run(int id, long long n = 50) {
        auto s = daemon_.engine_stream(id);
        if (!s) return false;
        long long from = s->callbacks;
        return test_support::wait_until(
            [&] { auto t = daemon_.engine_stream(id); return t && t->callbacks >= from + n; }, 20s);
    }

    Daemon daemon_;
};

TEST_F(GrowthTest, OneBurstPerStepUpToTheCap) {
    // Two bursts (384) to start, a cap of five (960): three steps.
    int id = load("max_buffer_frames=960");
    ASSERT_GT(id, 0) << daemon_.log();

    // Each round: many xruns at once, then wait for the step they cause. A
    // loaded machine may add xruns of its own; they only mean earlier steps.
    for (int round = 0; round < 10 && daemon_.engine_stream(id)->buffer < 960; ++round) {
        size_t before = growth_lines(daemon_).size();
        ASSERT_TRUE(xruns(id, 25));
        ASSERT_TRUE(test_support::wait_until([&] { return growth_lines(daemon_).size() > before; }, 20s))
            << daemon_.log();
    }
    std::vector<Growth> steps = growth_lines(daemon_);
    ASSERT_EQ(steps.size(), 3u) << daemon_.log();
    int size = 384, seen = 0, largest_batch = 0;
    for (const Growth& g : steps) {
        EXPECT_EQ(g.frames, size + 192) << "one burst per step";
        EXPECT_GT(g.xruns, seen);
        largest_batch = std::max(largest_batch, g.xruns - seen);
        size = g.frames;
        seen = g.xruns;
    }
    // At least one step saw a whole batch of 25 at once, and still grew by
    // one burst only.
    EXPECT_GE(largest_batch, 25);
    EXPECT_EQ(daemon_.engine_stream(id)->buffer, 960);

    // At the cap, more xruns change nothing.
    ASSERT_TRUE(xruns(id, 25));
    ASSERT_TRUE(let_callbacks_run(id));
    EXPECT_EQ(growth_lines(daemon_).size(), 3u);
    EXPECT_EQ(daemon_.engine_stream(id)->buffer, 960);
    EXPECT_GE(daemon_.engine_stream(id)->xruns, seen + 25);
}

TEST_F(GrowthTest, GrowsToTheCapacityWithoutCap) {
    int id = load("buffer_frames=2688");  // one burst below the capacity (3072)
    ASSERT_GT(id, 0) << daemon_.log();
    ASSERT_TRUE(xruns(id, 1));
    ASSERT_TRUE(daemon_.wait_log("aaudio-sink: grew buffer to 2880 frames after"));
    ASSERT_TRUE(xruns(id, 1));
    ASSERT_TRUE(daemon_.wait_log("aaudio-sink: grew buffer to 3072 frames after"));
    ASSERT_TRUE(xruns(id, 1));
    ASSERT_TRUE(let_callbacks_run(id));
    EXPECT_EQ(growth_lines(daemon_).size(), 2u);
    EXPECT_EQ(daemon_.engine_stream(id)->buffer, 3072);
}

TEST_F(GrowthTest, AdaptiveOffNeverGrows) {
    int id = load("adaptive=0");
    ASSERT_GT(id, 0) << daemon_.log();
    ASSERT_TRUE(xruns(id, 25));
    ASSERT_TRUE(let_callbacks_run(id));
    EXPECT_TRUE(growth_lines(daemon_).empty());
    EXPECT_EQ(daemon_.engine_stream(id)->buffer, 384);
}

}  // namespace
