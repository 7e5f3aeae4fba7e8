// SPDX-License-Identifier: MIT
// The hello's bytes on the wire, checked at offsets the test knows on its own.
#include <gtest/gtest.h>

#include <string>

#include "served_client.h"

using namespace wire_bytes;

// Connects with chosen options and compares the hello the fake relay received, byte for byte or
// field by field, with offsets from wire_bytes. Each test that connects calls finish() before it
// looks at the hello, because the bytes are collected by the session while the client runs.
// Further tests cover the defaults, the limits of the two strings, which are treated differently
// when too long, and the version override.
TEST(HelloLayout, EveryFieldAtItsOffset) {
    ServedClient s;
    velmora_client_options o = ServedClient::defaults();
    o.flags = VELMORA_FLAG_MIC | VELMORA_FLAG_ADAPTIVE | VELMORA_FLAG_WATCHDOG; // bits 0, 2, 4
    o.perf = 12;
    // Negative values here and in id show that signed fields keep their sign on the wire.
    o.ms = -7;
    o.maxms = 40;
    o.bf = 1000;
    o.mbf = 4800;
    o.stall_ms = 250;
    o.decay_quiet_ms = 11000;
    o.decay_window_ms = 6000;
    o.backoff_max = 16;
    o.id = -42;
    o.log = 1;
    o.settings_path = "/data/velmora/settings.conf";
    o.name = "hello-layout";
    ASSERT_EQ(s.connect(o), VELMORA_OK) << s.err.message;
    s.finish();

    const std::vector<unsigned char> &h = s.hello;
    // The size adds up from 14 words of 4 bytes, 256 bytes of settings path and 64 bytes of name:
    // 56 + 256 + 64 = 376.
    ASSERT_EQ(h.size(), kHelloSize);
    // Magic words are stored little-endian: "1HLV" in memory order.
    EXPECT_EQ(std::string(h.begin(), h.begin() + 4), "1HLV");
    EXPECT_EQ(get_u32(h.data(), hello::version), 1u);
    // Bits 0, 2 and 4 give 1 + 4 + 16 = 21, or 0x15.
    EXPECT_EQ(get_u32(h.data(), hello::flags), 0x15u);
    EXPECT_EQ(get_i32(h.data(), hello::perf), 12);
    EXPECT_EQ(get_i32(h.data(), hello::ms), -7);
    EXPECT_EQ(get_i32(h.data(), hello::maxms), 40);
    EXPECT_EQ(get_i32(h.data(), hello::bf), 1000);
    EXPECT_EQ(get_i32(h.data(), hello::mbf), 4800);
    EXPECT_EQ(get_u32(h.data(), hello::stall_ms), 250u);
    EXPECT_EQ(get_u32(h.data(), hello::decay_quiet_ms), 11000u);
    EXPECT_EQ(get_u32(h.data(), hello::decay_window_ms), 6000u);
    EXPECT_EQ(get_u32(h.data(), hello::backoff_max), 16u);
    EXPECT_EQ(get_i32(h.data(), hello::id), -42);
    EXPECT_EQ(get_u32(h.data(), hello::log), 1u);
    const char *path = reinterpret_cast<const char *>(h.data() + hello::settings_path);
    EXPECT_STREQ(path, "/data/velmora/settings.conf");
    const char *name = reinterpret_cast<const char *>(h.data() + hello::name);
    EXPECT_STREQ(name, "hello-layout");
    // Nothing but the hello before the client closed: no stray bytes.
    EXPECT_TRUE(s.after_hello.empty());
}

TEST(HelloLayout, DefaultsAreZeroAndStringsEmpty) {
    ServedClient s;
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    s.finish();
    const std::vector<unsigned char> &h = s.hello;
    ASSERT_EQ(h.size(), kHelloSize);
    EXPECT_EQ(get_u32(h.data(), hello::magic), kHelloMagic);
    EXPECT_EQ(get_u32(h.data(), hello::version), 1u);
    // Runs through both string fields to their last byte, so leftover memory behind an empty
    // string would be noticed too.
    for (std::size_t off = hello::flags; off < kHelloSize; ++off) EXPECT_EQ(h[off], 0) << "byte " << off;
}

TEST(HelloLayout, LongNameIsCutAt63BytesAndTerminated) {
    ServedClient s;
    std::string long_name(100, 'n');
    velmora_client_options o = ServedClient::defaults();
    o.name = long_name.c_str();
    ASSERT_EQ(s.connect(o), VELMORA_OK) << s.err.message;
    s.finish();
    ASSERT_EQ(s.hello.size(), kHelloSize);
    // Built from a plain pointer, the string ends at the first zero byte; it has 63 characters
    // only if the client put a terminator in the last byte of the 64-byte field.
    std::string sent(reinterpret_cast<const char *>(s.hello.data() + hello::name));
    EXPECT_EQ(sent, std::string(63, 'n'));
}

TEST(HelloLayout, SettingsPathOf255BytesFitsAndLongerIsRefused) {
    // 255 characters and the terminator fill the 256-byte field exactly.
    std::string fits(255, 'p');
    {
        ServedClient s;
        velmora_client_options o = ServedClient::defaults();
        o.settings_path = fits.c_str();
        ASSERT_EQ(s.connect(o), VELMORA_OK) << s.err.message;
        s.finish();
        ASSERT_EQ(s.hello.size(), kHelloSize);
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(s.hello.data() + hello::settings_path)), fits);
    }
    std::string too_long(256, 'p');
    velmora_client_options o = ServedClient::defaults();
    o.settings_path = too_long.c_str();
    // Nothing listens here, so getting the invalid-argument code instead of a not-running one
    // shows that the length is checked before the client tries to connect.
    o.socket_path = "/nonexistent/never-used";
    velmora_client *c = nullptr;
    velmora_connect_error err{};
    // Unlike the name, a settings path is refused rather than cut, since a shortened path would
    // name a different file.
    EXPECT_EQ(velmora_client_connect(&o, &c, &err), VELMORA_ERROR_INVALID_ARGUMENT);
    EXPECT_EQ(c, nullptr);
    EXPECT_NE(std::string(err.message).find("settings path too long"), std::string::npos) << err.message;
}

TEST(HelloLayout, VersionOverrideIsSent) {
    ServedClient s;
    velmora_client_options o = ServedClient::defaults();
    // Replaces the version 1 that the other tests find in the hello.
    o.version_override = 2;
    ASSERT_EQ(s.connect(o), VELMORA_OK) << s.err.message;
    s.finish();
    ASSERT_EQ(s.hello.size(), kHelloSize);
    EXPECT_EQ(get_u32(s.hello.data(), hello::version), 2u);
}
