// SPDX-License-Identifier: MIT
// velmora-rec's hello by --latency: the fake relay answers without a
// microphone, so the tool stops with its no-microphone code after the hello.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_relay.h"
#include "test_ring.h"
#include "tool_process.h"

using namespace wire_bytes;

namespace {

// The args are placed after the test's fixed arguments and before the output path; the other
// fields are what the hello must then carry.
struct RecPresetCase {
    const char *label;
    std::vector<std::string> args;
    uint32_t flags;
    int32_t perf, ms;
};

class RecPresets : public ::testing::TestWithParam<RecPresetCase> {};

TEST_P(RecPresets, HelloFollowsThePreset) {
    const RecPresetCase &c = GetParam();
    TestRing out{12000, 48000};
    out.set_serving(384, 576, 192);
    std::vector<unsigned char> hello;
    FakeRelay relay; // joins before the ring goes
    relay.serve([&](int sock) {
        hello = read_hello(sock);
        // Without a hello there is no ack to give, and the size check after the join fails the
        // test.
        if (hello.empty()) return;
        AckFields ack;
        ack.mic_status = 1; // no in ring
        auto bytes = ack_bytes(ack);
        send_with_fds(sock, bytes.data(), bytes.size(), {out.fd()});
        read_until_eof(sock);
    });
    char tmpl[] = "/tmp/velmora-rec-test.XXXXXX";
    // mkdtemp fills in the X's in place, so the template has to be a writable array.
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    std::vector<std::string> argv{VELMORA_REC_PATH, "--socket", relay.socket_path(), "--seconds", "1", "--quiet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    argv.push_back(dir + "/rec.wav");
    ToolResult r = run_tool(argv);
    relay.join();
    std::system(("rm -rf '" + dir + "'").c_str());
    EXPECT_EQ(r.exit_code, 6) << r.err;
    // The field reads below use fixed offsets, so a short hello must end the test here.
    ASSERT_EQ(hello.size(), kHelloSize);
    EXPECT_EQ(get_u32(hello.data(), hello::flags), c.flags);
    EXPECT_EQ(get_i32(hello.data(), hello::perf), c.perf);
    EXPECT_EQ(get_i32(hello.data(), hello::ms), c.ms);
    EXPECT_EQ(get_i32(hello.data(), hello::bf), 0);
}

constexpr uint32_t kMic = 1u << 0, kAdaptive = 1u << 2, kDecay = 1u << 3;

// An explicit --perf replaces only the preset's perf, whichever comes first: "--perf 2
// --latency=low" still sends ms 8 and all three flags, and "--latency=safe --perf 1" still sends
// ms 0 and kMic alone. Both spellings, with a space and with "=", are covered.
INSTANTIATE_TEST_SUITE_P(
    Latency, RecPresets,
    ::testing::Values(RecPresetCase{"default_low", {}, kMic | kAdaptive | kDecay, 1, 8},
                      RecPresetCase{"safe", {"--latency", "safe"}, kMic, 0, 0},
                      RecPresetCase{"perf_wins_over_low", {"--perf", "2", "--latency=low"}, kMic | kAdaptive | kDecay,
                                    2, 8},
                      RecPresetCase{"perf_wins_over_safe", {"--latency=safe", "--perf", "1"}, kMic, 1, 0}),
    [](const ::testing::TestParamInfo<RecPresetCase> &info) { return std::string(info.param.label); });

// No relay is started here: the bad value alone must give exit code 2, with the value quoted in
// the message.
TEST(RecTool, UnknownLatencyIsABadArgument) {
    ToolResult r = run_tool({VELMORA_REC_PATH, "--latency", "fast", "/tmp/never-written.wav"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("--latency: must be low or safe, not 'fast'"), std::string::npos) << r.err;
}

} // namespace
