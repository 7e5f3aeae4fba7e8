// Frames written by a client come out of the device bit-exact, in order, with
// silence only where the client was late.
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "relay_harness.h"

namespace {

using namespace relay_process;

// Never zero, never repeats within the test: the output can be matched frame by frame.
void pattern_frame(uint32_t k, float* lr) {
    lr[0] = 0.125f + static_cast<float>(k % 65536) / 131072.0f;
    lr[1] = -0.0625f - static_cast<float>(k / 65536 + 1) / 64.0f;
}

TEST(Playback, PatternComesOutBitExactWithSilenceWhereTheClientWasLate) {
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    RawClient c;
    Hello h;
    h.id = 21;
    ASSERT_TRUE(c.handshake(relay.socket_path(), h));

    const uint32_t total = 48000 * 2;  // two seconds
    const uint32_t gap_at = 48000;     // the client stops writing for a while here
    uint32_t written = 0;
    bool paused = false;
    std::vector<float> chunk;
    while (written < total) {
        if (!paused && written >= gap_at) {
            paused = true;
            // Wait until the relay has played everything and then some silence.
            const uint32_t under = c.out.u32(ClientRing::UNDERRUNS);
            ASSERT_TRUE(test_support::wait_until(
                [&] { return c.out.fill() == 0 && c.out.u32(ClientRing::UNDERRUNS) >= under + 20; }, 30s));
        }
        const uint32_t fill = c.out.fill();
        const uint32_t target = 2400;  // 50 ms: plenty of room for a loaded machine
        if (fill < target) {
            uint32_t n = std::min(target - fill, total - written);
            if (!paused) n = std::min(n, gap_at - written);
            chunk.resize(static_cast<size_t>(n) * 2);
            for (uint32_t i = 0; i < n; ++i) pattern_frame(written + i, &chunk[i * 2]);
            c.out.write(chunk.data(), n);
            written += n;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(test_support::wait_until([&] { return c.out.fill() == 0; }, 30s));
    c.close();
    ASSERT_TRUE(relay.wait_log("[21] gone"));

    std::vector<float> out;
    int channels = 0, rate = 0;
    ASSERT_TRUE(test_support::read_wav(relay.wav(1), &out, &channels, &rate));
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(rate, 48000);
    // Strip silent frames; what is left must be the pattern, whole and in order.
    uint32_t k = 0;
    size_t silent = 0, silent_inside = 0;
    for (size_t f = 0; f + 1 < out.size(); f += 2) {
        if (out[f] == 0.0f && out[f + 1] == 0.0f) {
            ++silent;
            if (k > 0 && k < total) ++silent_inside;
            continue;
        }
        ASSERT_LT(k, total) << "more frames than written";
        float want[2];
        pattern_frame(k, want);
        uint32_t got_l, got_r, want_l, want_r;
        std::memcpy(&got_l, &out[f], 4);
        std::memcpy(&got_r, &out[f + 1], 4);
        std::memcpy(&want_l, &want[0], 4);
        std::memcpy(&want_r, &want[1], 4);
        ASSERT_EQ(got_l, want_l) << "frame " << k;
        ASSERT_EQ(got_r, want_r) << "frame " << k;
        ++k;
    }
    EXPECT_EQ(k, total);
    EXPECT_GE(silent_inside, 19u * 192u) << "the pause shows as silence";
    EXPECT_GT(silent, silent_inside);  // and so does the time before the first write
}

}  // namespace
