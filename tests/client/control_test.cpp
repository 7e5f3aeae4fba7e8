// SPDX-License-Identifier: MIT
// Control messages on the wire, liveness, and what close tells the relay.
#include <gtest/gtest.h>

#include "served_client.h"

using namespace wire_bytes;

// Checks what a connected client sends after its hello and how it notices a relay that hung up.
// Two tests connect through ServedClient; the one about the lost relay scripts its own FakeRelay,
// since its session must end right after the ack. Received bytes are compared only after finish().
TEST(Control, MessagesAreEightBytesTypeThenReserved) {
    ServedClient s;
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    EXPECT_EQ(velmora_client_control(s.client, VELMORA_CTL_MIC_ON, 0), VELMORA_OK);
    EXPECT_EQ(velmora_client_control(s.client, VELMORA_CTL_MIC_OFF, 0), VELMORA_OK);
    EXPECT_EQ(velmora_client_control(s.client, VELMORA_CTL_KEEPALIVE, 0), VELMORA_OK);
    EXPECT_EQ(velmora_client_control(s.client, 7, 0xA5A5A5A5u), VELMORA_OK);
    s.finish(); // the session reads until the client closed

    // The exact size rules out extra bytes. Type 7 with a nonzero second word shows that both
    // words go out as the caller gave them.
    ASSERT_EQ(s.after_hello.size(), 4 * kControlSize);
    const uint32_t types[] = {1, 2, 3, 7};
    const uint32_t reserved[] = {0, 0, 0, 0xA5A5A5A5u};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(get_u32(s.after_hello.data() + i * kControlSize, 0), types[i]) << "message " << i;
        EXPECT_EQ(get_u32(s.after_hello.data() + i * kControlSize, 4), reserved[i]) << "message " << i;
    }
}

TEST(Control, RelayGoneIsSeen) {
    FakeRelay relay;
    TestRing out(12000, 48000);
    // Target fill, device buffer and burst: the target is two bursts of 192, the buffer three.
    out.set_serving(384, 576, 192);
    relay.serve([&](int sock) {
        if (read_hello(sock).empty()) return;
        auto bytes = ack_bytes(AckFields{});
        send_with_fds(sock, bytes.data(), bytes.size(), {out.fd()});
        // Hang up at once, as a relay that died would.
    });
    velmora_client_options o;
    velmora_client_options_init(&o);
    o.socket_path = relay.socket_path().c_str();
    velmora_client *c = nullptr;
    velmora_connect_error err{};
    ASSERT_EQ(velmora_client_connect(&o, &c, &err), VELMORA_OK) << err.message;
    // Without this wait the check below could run before the relay's side is closed and still find
    // the connection alive.
    relay.join(); // the session's socket is closed now
    EXPECT_EQ(velmora_client_check(c), VELMORA_ERROR_DISCONNECTED);
    EXPECT_EQ(velmora_client_control(c, VELMORA_CTL_KEEPALIVE, 0), VELMORA_ERROR_DISCONNECTED);
    velmora_client_close(c);
}

TEST(Control, ServedConnectionChecksFine) {
    ServedClient s;
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    EXPECT_EQ(velmora_client_check(s.client), VELMORA_OK);
    EXPECT_GE(velmora_client_socket_fd(s.client), 0);
}
