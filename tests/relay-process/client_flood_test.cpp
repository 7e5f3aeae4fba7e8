// SPDX-License-Identifier: MIT
// One client flooding the relay through its own connection, beside a client
// playing a known pattern: the same unknown control message over and over
// (verbose mode, so each would be a log line), and MIC_ON/MIC_OFF toggled as
// fast as the socket takes them. The log holds a count instead of the
// repeats, the microphone is switched a few times a second at most and ends
// in the state asked for last, and the pattern comes out bit-exact.
#include <chrono>
#include <cmath>
#include <regex>
#include <vector>

#include "log_lines.h"
#include "pattern_client.h"
#include "relay_harness.h"

namespace {

using namespace relay_process;
using Clock = std::chrono::steady_clock;

constexpr uint32_t CTL_MIC_ON = 1, CTL_MIC_OFF = 2;

std::vector<uint8_t> control_bytes(const std::vector<uint32_t>& types) {
    std::vector<uint8_t> b;
    for (uint32_t t : types) {
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(t >> (8 * i)));
        for (int i = 0; i < 4; ++i) b.push_back(0);
    }
    return b;
}


TEST(ClientFlood, RepeatedUnknownMessagesBecomeACount) {
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    PatternClient good;
    ASSERT_TRUE(good.start(relay.socket_path(), 1));

    RawClient flood;
    Hello h;
    h.id = 7;
    ASSERT_TRUE(flood.handshake(relay.socket_path(), h));
    constexpr uint32_t messages = 200000;
    const std::vector<uint8_t> batch = control_bytes(std::vector<uint32_t>(1000, 9));
    const auto began = Clock::now();
    for (uint32_t sent = 0; sent < messages; sent += 1000) ASSERT_TRUE(flood.send(batch));
    flood.close();
    ASSERT_TRUE(relay.wait_log("[7] gone", 60s)) << relay.log();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

    // Every message is accounted for: logged once, then in the counts.
    const std::regex repeated(R"(\[7\] unknown msg 9 … repeated (\d+) times)");
    uint64_t logged = 0, counted = 0, summaries = 0;
    for (const std::string& line : test_support::relay_log_texts(relay.log())) {
        std::smatch m;
        if (line == "[7] unknown msg 9") {
            ++logged;
        } else if (std::regex_match(line, m, repeated)) {
            ++summaries;
            counted += std::stoull(m[1]);
        }
    }
    EXPECT_EQ(logged, 1u);
    EXPECT_EQ(logged + counted, messages);
    // At most one count a second while it went on, and one when it left.
    EXPECT_LE(summaries, static_cast<uint64_t>(std::ceil(seconds)) + 1) << seconds << " s";
    EXPECT_EQ(relay.process().stderr_count("lines dropped"), 0u);

    good.join();
    const bool late = good.was_late();
    good.raw().close();
    ASSERT_TRUE(relay.wait_log("[1] gone", 30s));  // its WAV is complete once the stream is closed
    expect_pattern_intact(relay, 1, late);
}

struct Toggling {
    const char* name;
    bool ends_on;
};

class MicToggler : public ::testing::TestWithParam<Toggling> {};

TEST_P(MicToggler, FewSwitchesReachTheMicrophoneAndTheLastWins) {
    const Toggling& t = GetParam();
    Relay relay{RelayOptions{{}, {{"AAUDIO_HOST_CAPTURE", "tone:440"}}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    PatternClient good;
    ASSERT_TRUE(good.start(relay.socket_path(), 1));

    RawClient toggler;
    Hello h;
    h.id = 8;
    h.name = "toggler";
    h.flags = FLAG_MIC;
    h.log = 1;  // for the marker below
    ASSERT_TRUE(toggler.handshake(relay.socket_path(), h));
    ASSERT_TRUE(toggler.in.mapped()) << "no microphone";

    std::vector<uint32_t> pairs;
    for (int i = 0; i < 500; ++i) {
        pairs.push_back(CTL_MIC_ON);
        pairs.push_back(CTL_MIC_OFF);
    }
    const std::vector<uint8_t> batch = control_bytes(pairs);
    const auto began = Clock::now();
    for (int round = 0; round < 40; ++round) ASSERT_TRUE(toggler.send(batch));  // 40000 switches asked for
    std::vector<uint32_t> last = {CTL_MIC_ON};
    if (!t.ends_on) last.push_back(CTL_MIC_OFF);
    last.push_back(4242);  // a marker: everything before it has been read
    ASSERT_TRUE(toggler.send(control_bytes(last)));
    ASSERT_TRUE(relay.wait_log("[8] unknown msg 4242", 60s)) << relay.log();

    auto capture_state = [&] {
        for (auto& s : engine_streams(relay))
            if (s["dir"] == "input") return s["state"];
        return std::string("none");
    };
    const std::string want = t.ends_on ? "started" : "stopped";
    ASSERT_TRUE(test_support::wait_until([&] { return capture_state() == want; }, 20s))
        << "capture " << capture_state() << ", asked for " << want << "\n" << relay.log();
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();

    // Each switch that reached the microphone is a start or a stop request.
    const size_t switches = relay.process().stderr_count("VL-Relay: mic start (toggler") +
                            relay.process().stderr_count("VL-Relay: mic stop (toggler");
    RecordProperty("microphone_switches", static_cast<int>(switches));
    EXPECT_GE(switches, 1u);
    EXPECT_LE(switches, 4 * (static_cast<size_t>(std::ceil(seconds)) + 1)) << seconds << " s";

    good.join();
    const bool late = good.was_late();
    good.raw().close();
    toggler.close();
    ASSERT_TRUE(relay.wait_log("[8] gone", 30s));
    ASSERT_TRUE(relay.wait_log("[1] gone", 30s));
    expect_pattern_intact(relay, 1, late);
}

INSTANTIATE_TEST_SUITE_P(Cases, MicToggler,
                         ::testing::Values(Toggling{"EndsOn", true}, Toggling{"EndsOff", false}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
