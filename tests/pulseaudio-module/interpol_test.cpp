// SPDX-License-Identifier: MIT
// PulseAudio's own interpol-test (built from the daemon's source tree) as a
// client of module-quillon-sink and, side by side, of module-null-sink: it
// runs to the end without an error, and while it plays the sink's latency is
// part of what PulseAudio reports for the stream, not only the stream's own
// queue. (How its stream time keeps pace with the wall clock depends on the
// machine's load for both sinks alike; it is not judged here.)
#include "pa_daemon.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <sstream>

using namespace pa_test;

namespace {

struct InterpolCase {
    const char* name;
    const char* load;  // --load line of the daemon
    const char* sink;
};

const InterpolCase kInterpolCases[] = {
    {"quillon_sink", "module-quillon-sink", "AAudioSink"},
    {"null_sink", "module-null-sink sink_name=null", "null"},
};

// One line of the test's output: round, wall time, stream time (both us since
// its start), ..., latency (us).
struct Round {
    long long k, rtc, t, latency;
    bool playing;
};

std::vector<Round> parse_rounds(const std::string& text) {
    std::vector<Round> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (std::count(line.begin(), line.end(), '\t') != 9) continue;
        std::istringstream f(line);
        long long k, rtc, t, drtc, dt, offset, changed, playing, asked, d;
        if (f >> k >> rtc >> t >> drtc >> dt >> offset >> changed >> playing >> asked >> d)
            out.push_back({k, rtc, t, d, playing != 0});
    }
    return out;
}

// "Sink Latency: 1234 usec" of every sink input.
std::vector<long long> sink_input_latencies(Daemon& d) {
    std::vector<long long> out;
    static const std::regex re(R"(Sink Latency: (\d+) usec)");
    std::string text = d.pactl({"list", "sink-inputs"}).out;
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
        out.push_back(std::stoll((*it)[1]));
    return out;
}

class InterpolTest : public ::testing::TestWithParam<InterpolCase> {};

TEST_P(InterpolTest, CompletesWithoutErrorWithTheSinkLatencyCounted) {
    const InterpolCase& c = GetParam();
    DaemonConfig cfg;
    cfg.loads = {c.load};
    Daemon daemon(cfg);
    std::string why;
    ASSERT_TRUE(daemon.start(&why)) << why;

    test_support::Process client;
    // 20 ms target latency; the stream goes to the default sink, which
    // PULSE_SINK names.
    ASSERT_TRUE(daemon.start_client(&client, {INTERPOL_TEST_BIN, "20000"}, {{"PULSE_SINK", c.sink}}));
    std::vector<long long> sink_latencies;
    std::optional<int> code;
    for (auto deadline = std::chrono::steady_clock::now() + 120s; !code && std::chrono::steady_clock::now() < deadline;) {
        for (long long l : sink_input_latencies(daemon)) sink_latencies.push_back(l);
        code = client.wait(100ms);
    }
    ASSERT_TRUE(code) << "interpol-test did not finish";
    std::string out = client.stderr_text() + client.stdout_text();
    EXPECT_EQ(*code, 0) << out;
    EXPECT_NE(out.find("Failures: 0, Errors: 0"), std::string::npos) << out;

    std::vector<Round> rounds = parse_rounds(out);
    ASSERT_GT(rounds.size(), 500u) << out.substr(0, 4000);
    EXPECT_TRUE(std::any_of(rounds.begin(), rounds.end(), [](const Round& r) { return r.playing; }))
        << "the stream never played";
    // The stream time never goes back, and no latency is negative.
    for (size_t i = 1; i < rounds.size(); ++i) ASSERT_GE(rounds[i].t, rounds[i - 1].t) << "round " << rounds[i].k;
    for (const Round& r : rounds) ASSERT_GE(r.latency, 0);

    // What PulseAudio holds against the stream's own queue: the sink's part.
    ASSERT_FALSE(sink_latencies.empty()) << "no sink input seen while the test played";
    std::sort(sink_latencies.begin(), sink_latencies.end());
    EXPECT_GT(sink_latencies[sink_latencies.size() / 2], 0) << "median sink latency of the stream";
}

INSTANTIATE_TEST_SUITE_P(Sinks, InterpolTest, ::testing::ValuesIn(kInterpolCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
