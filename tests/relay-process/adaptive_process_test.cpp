// SPDX-License-Identifier: MIT
// Adaptive latency in the real binary on the real-time engine: a client that
// never writes runs the ring short on every callback, and xruns injected into
// its stream grow the device buffer; the ring header shows both.
//
// The machine may add xruns of its own when it is loaded, so the checks are
// about direction and agreement (the ring shows what the engine has), never
// about exact sizes after the first growth.
#include <string>

#include "relay_harness.h"

namespace {

using namespace relay_process;

constexpr int32_t OPEN_BUFFER = 576;  // 12 ms, three bursts of 192
constexpr int32_t BURST = 192;
constexpr int32_t RING_TARGET_CAP = 4800;

std::string output_stream_id(const Relay& relay) {
    for (auto& s : engine_streams(relay))
        if (s["dir"] == "output") return s["id"];
    return "";
}

int32_t engine_buffer(const Relay& relay, const std::string& id) {
    for (auto& s : engine_streams(relay))
        if (s["id"] == id) return std::stoi(s["buffer"]);
    return -1;
}

TEST(AdaptiveProcess, XrunsGrowTheDeviceBufferAndUnderrunsTheTarget) {
    Relay relay{RelayOptions{{"--log"}, {}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    RawClient c;
    Hello h;
    h.flags = FLAG_ADAPTIVE;
    h.perf = 1;  // low latency: the fast path's bursts
    h.id = 31;
    ASSERT_TRUE(c.handshake(relay.socket_path(), h)) << relay.log();
    ASSERT_EQ(c.ack.status, 0);
    ASSERT_EQ(c.ack.frames_per_burst, BURST);
    ASSERT_EQ(c.ack.buffer_frames, OPEN_BUFFER);

    std::string id;
    ASSERT_TRUE(test_support::wait_until([&] { return !(id = output_stream_id(relay)).empty(); }, 20s));

    // One frame, then nothing: from that first frame on every callback is an
    // underrun (before it none is), and the target climbs one burst at a time
    // to its cap and stays there.
    const float one[2] = {0.1f, 0.1f};
    c.out.write(one, 1);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return c.out.i32(ClientRing::TARGET_FILL) == RING_TARGET_CAP; }, 20s))
        << "target " << c.out.i32(ClientRing::TARGET_FILL) << "\n" << relay.log();
    // One burst per underrun callback: reaching the cap took at least this many.
    EXPECT_GE(c.out.u32(ClientRing::UNDERRUNS), static_cast<uint32_t>((RING_TARGET_CAP - 2 * BURST) / BURST));
    EXPECT_TRUE(relay.wait_log("[31] ring grow: target 384 -> 576 frames (short by 191)"));
    EXPECT_TRUE(relay.wait_log("[31] ring grow: target 4608 -> 4800 frames (short by 192)"));

    // Injected xruns: each look at a higher count grows the buffer, and the
    // ring's device_buffer comes to agree with the engine.
    int32_t before = c.out.i32(ClientRing::DEVICE_BUFFER);
    ASSERT_GE(before, OPEN_BUFFER);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(relay.control("xrun " + id + " 4").back().rfind("ok", 0), 0u);
        ASSERT_TRUE(test_support::wait_until(
            [&] { return c.out.i32(ClientRing::DEVICE_BUFFER) >= before + BURST; }, 20s))
            << "device_buffer " << c.out.i32(ClientRing::DEVICE_BUFFER) << "\n" << relay.log();
        ASSERT_TRUE(test_support::wait_until(
            [&] { return c.out.i32(ClientRing::DEVICE_BUFFER) == engine_buffer(relay, id); }, 20s));
        const int32_t now = c.out.i32(ClientRing::DEVICE_BUFFER);
        EXPECT_EQ((now - OPEN_BUFFER) % BURST, 0) << now;
        before = now;
    }
    EXPECT_TRUE(relay.wait_log("[31] grow: buf 576 -> 768 frames (xruns "));
    EXPECT_EQ(c.out.i32(ClientRing::TARGET_FILL), RING_TARGET_CAP);
    EXPECT_EQ(c.out.i32(ClientRing::BURST), BURST);

    c.close();
    EXPECT_TRUE(relay.wait_log("[31] gone"));
}

}  // namespace
