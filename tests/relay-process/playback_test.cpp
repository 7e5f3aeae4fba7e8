// SPDX-License-Identifier: MIT
// Frames written by a client come out of the device bit-exact, in order, with
// silence only where the client was late.
#include <unistd.h>

#include <thread>

#include "pattern.h"
#include "relay_harness.h"

namespace {

using namespace relay_process;

TEST(Playback, PatternComesOutBitExactWithSilenceWhereTheClientWasLate) {
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    RawClient c;
    Hello h;
    h.id = 21;
    ASSERT_TRUE(c.handshake(relay.socket_path(), h));

    const uint32_t total = 48000 * 2;  // two seconds
    const uint32_t gap_at = 48000;     // the client stops writing for a while here
    PatternWriter writer;
    bool paused = false;
    while (writer.written() < total) {
        if (!paused && writer.written() >= gap_at) {
            paused = true;
            // Wait until the relay has played everything and then some silence.
            const uint32_t under = c.out.u32(ClientRing::UNDERRUNS);
            ASSERT_TRUE(test_support::wait_until(
                [&] { return c.out.fill() == 0 && c.out.u32(ClientRing::UNDERRUNS) >= under + 20; }, 30s));
        }
        writer.top_up(c.out, 2400, paused ? total : gap_at);  // 50 ms: plenty of room for a loaded machine
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(test_support::wait_until([&] { return c.out.fill() == 0; }, 30s));
    c.close();
    ASSERT_TRUE(relay.wait_log("[21] gone"));

    // Strip silent frames; what is left must be the pattern, whole and in order.
    const PatternCheck r = check_pattern(relay.wav(1), total);
    ASSERT_TRUE(r.read);
    ASSERT_EQ(r.channels, 2);
    ASSERT_EQ(r.rate, 48000);
    EXPECT_EQ(r.mismatch, "");
    EXPECT_EQ(r.matched, total);
    EXPECT_GE(r.silent_inside, 19u * 192u) << "the pause shows as silence";
    // Before the first write there is silence only when the device called
    // back first: with the mixer path's 20 ms bursts the client is often
    // quicker, so that part is not asked for.
    EXPECT_GE(r.silent, r.silent_inside);
}

}  // namespace
