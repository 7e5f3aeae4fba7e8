// SPDX-License-Identifier: MIT
// The per-client limits of the control loop, on synthetic times: repeated
// log lines collapsed into a count, and the window that microphone switches
// must fit in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "clients/client_log.h"
#include "clients/mic_switch_limit.h"
#include "relay_fixture.h"

namespace {

using relay_test::LogCapture;

constexpr int64_t MS = 1000000;
constexpr int64_t T0 = 5000 * MS;

struct LineAt {
    int64_t at_ms;  // after T0
    const char* line;
};

struct RepeatCase {
    const char* name;
    std::vector<LineAt> input;
    bool flush;                           // the client goes after the input
    std::vector<std::string> logged;      // in order
};

class RepeatFilter : public ::testing::TestWithParam<RepeatCase> {
protected:
    void SetUp() override {
        LogCapture::install();
        LogCapture::clear();
    }
};

TEST_P(RepeatFilter, LogsWhatTheCaseSays) {
    const RepeatCase& c = GetParam();
    relay::repeat_filter f;
    for (const LineAt& l : c.input) relay::client_log_line(&f, l.line, T0 + l.at_ms * MS);
    if (c.flush) relay::client_log_flush(&f);
    EXPECT_EQ(LogCapture::lines(), c.logged);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RepeatFilter,
    ::testing::Values(
        RepeatCase{"different_lines_all_logged", {{0, "[1] a"}, {1, "[1] b"}, {2, "[1] a"}}, true,
                   {"[1] a", "[1] b", "[1] a"}},
        RepeatCase{"repeats_counted_until_another_line",
                   {{0, "[1] a"}, {1, "[1] a"}, {2, "[1] a"}, {3, "[1] b"}}, false,
                   {"[1] a", "[1] a … repeated 2 times", "[1] b"}},
        RepeatCase{"repeats_counted_when_the_client_goes", {{0, "[1] a"}, {1, "[1] a"}}, true,
                   {"[1] a", "[1] a … repeated 1 times"}},
        RepeatCase{"nothing_pending_nothing_at_the_end", {{0, "[1] a"}}, true, {"[1] a"}},
        // While the repeats go on, a count at most once a second.
        RepeatCase{"a_count_a_second_meanwhile",
                   {{0, "[1] a"}, {400, "[1] a"}, {999, "[1] a"}, {1000, "[1] a"}, {1500, "[1] a"},
                    {1999, "[1] a"}, {2000, "[1] a"}, {2100, "[1] a"}},
                   true,
                   {"[1] a", "[1] a … repeated 3 times", "[1] a … repeated 3 times", "[1] a … repeated 1 times"}}),
    [](const auto& i) { return std::string(i.param.name); });

struct SwitchStep {
    int64_t at_ms;       // after T0
    int64_t expect_wait_ms;  // what mic_switch_wait_ns says then
    bool do_switch;      // and the switch is made (when allowed)
};

struct SwitchCase {
    const char* name;
    std::vector<SwitchStep> steps;
};

class MicSwitchWindow : public ::testing::TestWithParam<SwitchCase> {};

TEST_P(MicSwitchWindow, AllowsWhatTheWindowHolds) {
    relay::mic_switch_limit l;
    for (const SwitchStep& s : GetParam().steps) {
        const int64_t now = T0 + s.at_ms * MS;
        ASSERT_EQ(relay::mic_switch_wait_ns(l, now), s.expect_wait_ms * MS) << "at " << s.at_ms << " ms";
        if (s.do_switch && s.expect_wait_ms == 0) relay::mic_switch_note(&l, now);
    }
}

static_assert(relay::MIC_SWITCHES_PER_WINDOW == 4, "the cases below assume four switches a second");

INSTANTIATE_TEST_SUITE_P(
    Cases, MicSwitchWindow,
    ::testing::Values(
        SwitchCase{"four_at_once_then_wait_for_the_oldest",
                   {{0, 0, true}, {0, 0, true}, {10, 0, true}, {20, 0, true}, {30, 970, false}, {999, 1, false},
                    {1000, 0, true}, {1000, 0, true}, {1000, 10, false}, {1010, 0, true}, {1015, 5, false}}},
        SwitchCase{"spread_out_never_waits",
                   {{0, 0, true}, {300, 0, true}, {600, 0, true}, {900, 0, true}, {1200, 0, true}, {1500, 0, true},
                    {1800, 0, true}, {2100, 0, true}}},
        SwitchCase{"a_quiet_second_clears_the_window",
                   {{0, 0, true}, {1, 0, true}, {2, 0, true}, {3, 0, true}, {5000, 0, true}, {5001, 0, true},
                    {5002, 0, true}, {5003, 0, true}, {5004, 996, false}}}),
    [](const auto& i) { return std::string(i.param.name); });

}  // namespace
