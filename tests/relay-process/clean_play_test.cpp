// SPDX-License-Identifier: MIT
// A clean play reports a clean play: the real relay counts no underrun while
// a client has written nothing yet, nor after it said it is draining
// (CTL_DRAINING), however loaded the machine; its next write counts again.
// velmora-play sends the drain after its last frame.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <vector>

#include "relay_harness.h"
#include "status_reader.h"
#include "wait_until.h"

namespace {

using namespace relay_process;
using namespace std::chrono_literals;

constexpr uint32_t CTL_DRAINING = 6;
constexpr uint32_t DRY_CALLBACKS = 50;  // callbacks that find the ring dry at each edge

bool client_draining(const Relay& relay, bool want) {
    auto reply = status_request(relay.socket_path() + ".status", "clients");
    if (!reply) return false;
    for (const json& c : serving(*reply))
        if (c.value("draining", !want) == want) return true;
    return false;
}

TEST(CleanPlay, NoUnderrunBeforeTheFirstFrameNorAfterTheDrain) {
    Relay relay{RelayOptions{{"--log"}, {}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    RawClient c;
    Hello h;
    h.id = 5;
    h.perf = 1;         // low latency: the fast path's bursts
    h.flags = 1u << 2;  // adaptive
    h.name = "edges";
    ASSERT_TRUE(c.handshake(relay.socket_path(), h));
    ClientRing& out = c.out;

    // Nothing written: every callback finds the ring dry and none counts.
    ASSERT_TRUE(test_support::wait_until([&] { return out.u32(ClientRing::CALLBACKS) >= DRY_CALLBACKS; }, 60s));
    EXPECT_EQ(out.u32(ClientRing::UNDERRUNS), 0u);
    EXPECT_EQ(out.i32(ClientRing::TARGET_FILL), 384);

    // 50 ms, then the drain: once the ring is dry and the relay shows the
    // drain, more dry callbacks count nothing and grow nothing.
    std::vector<float> frames(2 * 2400, 0.1f);
    out.write(frames.data(), 2400);
    ASSERT_TRUE(c.send_control(CTL_DRAINING));
    ASSERT_TRUE(test_support::wait_until([&] { return out.fill() == 0 && client_draining(relay, true); }, 60s));
    const uint32_t under = out.u32(ClientRing::UNDERRUNS);
    const int32_t target = out.i32(ClientRing::TARGET_FILL);
    const uint32_t dry_from = out.u32(ClientRing::CALLBACKS);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return out.u32(ClientRing::CALLBACKS) >= dry_from + DRY_CALLBACKS; }, 60s));
    EXPECT_EQ(out.u32(ClientRing::UNDERRUNS), under) << "underruns counted after the drain";
    EXPECT_EQ(out.i32(ClientRing::TARGET_FILL), target) << "the target grew after the drain";

    // Playing again: one frame ends the drain, and the dry ring after it counts.
    out.write(frames.data(), 1);
    ASSERT_TRUE(test_support::wait_until([&] { return out.u32(ClientRing::UNDERRUNS) > under; }, 60s));
    ASSERT_TRUE(test_support::wait_until([&] { return client_draining(relay, false); }, 60s));
}

#ifdef VELMORA_PLAY_BIN
// The demo's run: velmora-play, a 3 s tone. What happens before its first
// write and after its drain is 0 by construction; what it counts between is
// the machine's (printed, not asserted: other work may delay the callbacks).
TEST(CleanPlay, VelmoraPlaySendsItsDrainAndTheGoneLineCountsOnlyThePlaying) {
    Relay relay{RelayOptions{{"--log"}, {}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const auto r = test_support::run(
        {VELMORA_PLAY_BIN, "--socket", relay.socket_path(), "--tone", "--seconds", "3", "--id", "1", "--quiet"}, {},
        120s);
    ASSERT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(relay.wait_log("[1] gone (", 60s)) << relay.log();
    EXPECT_TRUE(relay.wait_log("[1] draining", 1s)) << "velmora-play sent no drain:\n" << relay.log();
    std::smatch m;
    const std::string log = relay.log();
    ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(\[1\] gone \([^)]*\): cb=([0-9]+) ring underruns=([0-9]+))")))
        << log;
    // Each step is one line: a set of them counts each once all the same.
    std::set<std::string> steps;
    const std::regex grow(R"(\[1\] ring grow: target [0-9]+ -> [0-9]+)");
    for (auto it = std::sregex_iterator(log.begin(), log.end(), grow); it != std::sregex_iterator(); ++it)
        steps.insert(it->str());
    const size_t grows = steps.size();
    std::printf("velmora-play 3 s: callbacks=%s ring underruns=%s ring grow lines=%zu\n", m[1].str().c_str(),
                m[2].str().c_str(), grows);
    // Each counted underrun grows the target by at most one burst, never more lines than underruns.
    EXPECT_LE(grows, std::stoul(m[2].str()));
}
#endif

}  // namespace
