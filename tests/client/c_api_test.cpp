// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "served_client.h"

// Calls a helper compiled as C, which connects to a fake relay, writes frames of 0.125 and returns
// the ring's fill. The session takes nothing from the ring, so all 1000 frames remain and the fill
// equals the write index.
extern "C" int c_api_write_frames(const char *socket_path, uint32_t frames);

TEST(CApi, UsableFromC) {
    FakeRelay relay;
    TestRing out(12000, 48000);
    std::vector<unsigned char> hello;
    relay.serve([&](int sock) {
        hello = read_hello(sock);
        if (hello.empty()) return;
        auto bytes = ack_bytes(AckFields{});
        send_with_fds(sock, bytes.data(), bytes.size(), {out.fd()});
        read_until_eof(sock);
    });
    EXPECT_EQ(c_api_write_frames(relay.socket_path().c_str(), 1000), 1000);
    relay.join();
    ASSERT_EQ(hello.size(), wire_bytes::kHelloSize);
    EXPECT_STREQ(reinterpret_cast<const char *>(hello.data() + wire_bytes::hello::name), "c-client");
    EXPECT_EQ(out.u32(wire_bytes::ring::write_index).load(), 1000u);
    EXPECT_EQ(out.sample(999, 1), 0.125f);
}
