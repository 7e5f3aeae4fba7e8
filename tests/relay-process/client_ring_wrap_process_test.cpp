// SPDX-License-Identifier: MIT
// A libvelmora-client writer that keeps its out ring as full as the library
// lets it while the ring indices pass 2^32 (moved to just before it by
// ring_start_shim.cpp as the ack arrives). Across the wrap a slot comes round
// after 2^32 mod 12000 = 11296 frames, not 12000: a writer allowed a fuller
// ring would overwrite frames the relay has not played, and the pattern in
// the host engine's WAV would show it.
#ifdef VELMORA_HAVE_CLIENT
#include <cstdlib>
#include <string>
#include <vector>

#include "pattern.h"
#include "relay_harness.h"
#include "velmora/client.h"

namespace {

using namespace relay_process;

constexpr uint32_t kFrames = 48000;
constexpr uint32_t kStart = 0u - 20000u; // the wrap 20000 frames in, once the ring is full

TEST(ClientRingWrap, FullRingAcrossTheIndexWrapIsBitExact) {
    Relay relay;
    ASSERT_TRUE(relay.started()) << relay.log();
    ASSERT_EQ(setenv("VELMORA_TEST_OUT_RING_START", std::to_string(kStart).c_str(), 1), 0);
    velmora_client_options opts;
    velmora_client_options_init(&opts);
    opts.socket_path = relay.socket_path().c_str();
    opts.id = 1;
    velmora_client* c = nullptr;
    velmora_connect_error err{};
    const int rc = velmora_client_connect(&opts, &c, &err);
    unsetenv("VELMORA_TEST_OUT_RING_START");
    ASSERT_EQ(rc, VELMORA_OK) << err.message;

    velmora_ring_stats st{};
    ASSERT_EQ(velmora_client_out_stats(c, &st), VELMORA_OK);
    ASSERT_EQ(st.write_index, kStart) << "the indices were not moved";
    const uint32_t max_fill = velmora_ring_max_fill(st.capacity);

    std::vector<float> frames(size_t{kFrames} * 2);
    for (uint32_t k = 0; k < kFrames; ++k) pattern_frame(k, &frames[size_t{k} * 2]);
    uint32_t written = 0, highest_fill = 0;
    while (written < kFrames) {
        const int32_t took = velmora_client_write(c, frames.data() + size_t{written} * 2, kFrames - written);
        ASSERT_GE(took, 0) << velmora_strerror(took);
        written += static_cast<uint32_t>(took);
        ASSERT_EQ(velmora_client_out_stats(c, &st), VELMORA_OK);
        if (st.fill > highest_fill) highest_fill = st.fill;
        // Room for one frame again: the ring stays as full as allowed.
        if (written < kFrames) {
            ASSERT_EQ(velmora_client_wait(c, VELMORA_WAIT_OUT_ROOM, 1, 30000), VELMORA_OK);
        }
    }
    EXPECT_EQ(highest_fill, max_fill) << "the writer did not keep the ring full";
    ASSERT_EQ(velmora_client_wait(c, VELMORA_WAIT_OUT_FILL_AT_MOST, 0, 30000), VELMORA_OK) << "not played out";
    ASSERT_EQ(velmora_client_out_stats(c, &st), VELMORA_OK);
    EXPECT_EQ(st.read_index, kStart + kFrames) << "the relay did not play it all";
    velmora_client_close(c);
    ASSERT_TRUE(relay.wait_log("[1] gone", 30s)) << relay.log();

    const PatternCheck r = check_pattern(relay.wav(1), kFrames);
    ASSERT_TRUE(r.read && r.channels == 2) << relay.wav(1);
    EXPECT_EQ(r.mismatch, "") << "(the index wrap is at pattern frame " << 0u - kStart << ")";
    EXPECT_EQ(r.matched, kFrames) << "frames of the pattern lost";
}

}  // namespace

#endif  // VELMORA_HAVE_CLIENT
