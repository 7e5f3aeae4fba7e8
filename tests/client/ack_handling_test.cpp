// SPDX-License-Identifier: MIT
// How connect treats each kind of answer to the hello.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "fake_relay.h"
#include "fd_count.h"
#include "served_client.h"
#include "test_ring.h"

using namespace wire_bytes;

namespace {

// One row drives one run of the Refusal test: the fake relay answers the hello with ack and fds
// descriptors, and the remaining fields say what connect must report for it. The label becomes the
// test's name suffix, so it has to be unique and made of letters, digits and underscores.
struct RefusalCase {
    const char *label;
    AckFields ack;
    int fds; // descriptors attached (copies of real rings)
    // Return value of velmora_client_connect.
    int expected;
    // What err.ack_status must hold: the relay's own code for refusals and the mismatch reply, 0
    // in the rows that end in a protocol error.
    int32_t expected_ack_status;
    // Matched as a substring of err.message, so the wording around it may change.
    const char *message_part;
};

// Starts from the defaults of a served ack and clears the stream fields unless with_fields is set.
// The difference decides the outcome for -890: with the fields kept, connect must report a refusal
// and not a version mismatch.
AckFields refused(int32_t status, bool with_fields = false) {
    AckFields a{};
    a.status = status;
    if (!with_fields) {
        a.sample_rate = a.frames_per_burst = a.buffer_frames = 0;
        a.out_capacity = 0;
    }
    return a;
}

// A capacity of 0 announces no input ring, and the rate is then 0 too. served(9600) announces one
// at 48000, which raises the expected descriptor count from 1 to 2.
AckFields served(uint32_t in_capacity = 0) {
    AckFields a{};
    a.in_capacity = in_capacity;
    a.in_rate = in_capacity ? 48000 : 0;
    return a;
}

// Everything but the magic stays at its default, and its row sends the one descriptor such an ack
// needs, so the magic alone can cause the error.
AckFields bad_magic() {
    AckFields a{};
    a.magic = 0x31414C56; // the characters in the wrong order
    return a;
}

class Refusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, FailsWithCodeAndClosesWhatCame) {
    const RefusalCase &c = GetParam();
    FakeRelay relay;
    TestRing out(12000, 48000), in(9600, 48000), extra(12000, 48000);
    std::vector<int> fds;
    // Three entries, so a row's fds must lie between 0 and 3.
    const int pool[] = {out.fd(), in.fd(), extra.fd()};
    for (int i = 0; i < c.fds; ++i) fds.push_back(pool[i]);
    relay.serve([&](int sock) {
        if (read_hello(sock).empty()) return;
        auto bytes = ack_bytes(c.ack);
        send_with_fds(sock, bytes.data(), bytes.size(), fds);
        // Holds the relay's end open after the answer, so the client judges the ack itself and not
        // a closed connection.
        read_until_eof(sock);
    });
    // Taken once the rings exist, so their own descriptors are part of the baseline.
    const int fds_before = open_fd_count();

    velmora_client_options o;
    velmora_client_options_init(&o);
    o.socket_path = relay.socket_path().c_str();
    // A non-null start value shows that connect itself clears the handle on failure.
    velmora_client *client = reinterpret_cast<velmora_client *>(1);
    velmora_connect_error err{};
    EXPECT_EQ(velmora_client_connect(&o, &client, &err), c.expected);
    EXPECT_EQ(client, nullptr);
    EXPECT_EQ(err.ack_status, c.expected_ack_status);
    EXPECT_NE(std::string(err.message).find(c.message_part), std::string::npos) << err.message;
    relay.join(); // the session ends only when the client's socket is closed
    // Descriptors passed over the socket arrive as new ones in this process. In the three_fds row,
    // a client that forgot to close them would leave the count 3 too high.
    EXPECT_EQ(open_fd_count(), fds_before);
}

// The descriptor count is checked against what the ack announces: one for the output ring, plus
// one if in_capacity is set. A refusal comes before that check: refusal_with_stray_fd must still
// report -896, and the stray descriptor must be closed.
INSTANTIATE_TEST_SUITE_P(
    AckCases, Refusal,
    ::testing::Values(
        RefusalCase{"no_memory", refused(-887), 0, VELMORA_ERROR_REFUSED, -887, "AAUDIO_ERROR_NO_MEMORY"},
        RefusalCase{"unavailable", refused(-889), 0, VELMORA_ERROR_REFUSED, -889, "AAUDIO_ERROR_UNAVAILABLE"},
        RefusalCase{"refusal_with_stray_fd", refused(-896), 1, VELMORA_ERROR_REFUSED, -896, "AAUDIO_ERROR_INTERNAL"},
        RefusalCase{"mismatch_reply", mismatch_reply(), 0, VELMORA_ERROR_VERSION_MISMATCH, -890, "mismatch"},
        // -890 with fields set is no mismatch reply but a refusal with that code.
        RefusalCase{"unimplemented_with_fields", refused(-890, true), 0, VELMORA_ERROR_REFUSED, -890,
                    "AAUDIO_ERROR_UNIMPLEMENTED"},
        RefusalCase{"bad_magic", bad_magic(), 1, VELMORA_ERROR_PROTOCOL, 0, "bad ack magic"},
        RefusalCase{"served_without_fd", served(), 0, VELMORA_ERROR_PROTOCOL, 0, "0 descriptors, 1 expected"},
        RefusalCase{"in_ring_announced_one_fd", served(9600), 1, VELMORA_ERROR_PROTOCOL, 0,
                    "1 descriptors, 2 expected"},
        RefusalCase{"no_in_ring_two_fds", served(), 2, VELMORA_ERROR_PROTOCOL, 0, "2 descriptors, 1 expected"},
        RefusalCase{"three_fds", served(9600), 3, VELMORA_ERROR_PROTOCOL, 0, "3 descriptors, 2 expected"}),
    [](const ::testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.label); });

// Connects and closes again at once, for tests that need only the result and err. The close also
// ends a relay session that waits in read_until_eof, so a later join can return. It runs after
// failures too, with the handle connect left.
int connect_to(const std::string &path, int32_t ack_timeout_ms, velmora_connect_error *err) {
    velmora_client_options o;
    velmora_client_options_init(&o);
    o.socket_path = path.c_str();
    o.ack_timeout_ms = ack_timeout_ms;
    velmora_client *client = nullptr;
    int rc = velmora_client_connect(&o, &client, err);
    velmora_client_close(client);
    return rc;
}

} // namespace

TEST(Ack, ServedWithOneDescriptor) {
    ServedClient s;
    // The ack's 44100 differs from the ring's 48000 on purpose: the ack info must repeat the
    // relay's values, while the ring stats must come from the ring.
    s.ack.sample_rate = 44100;
    s.ack.frames_per_burst = 96;
    s.ack.buffer_frames = 1000;
    s.ack.mic_status = 1; // asked for the microphone, none given
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;

    velmora_ack_info info{};
    ASSERT_EQ(velmora_client_ack(s.client, &info), VELMORA_OK);
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.sample_rate, 44100);
    EXPECT_EQ(info.frames_per_burst, 96);
    EXPECT_EQ(info.buffer_frames, 1000);
    EXPECT_EQ(info.out_capacity, 12000u);
    EXPECT_EQ(info.in_capacity, 0u);
    EXPECT_EQ(info.mic_status, 1);

    velmora_ring_stats st{};
    ASSERT_EQ(velmora_client_out_stats(s.client, &st), VELMORA_OK);
    EXPECT_EQ(st.capacity, 12000u);
    EXPECT_EQ(st.rate, 48000);
    EXPECT_EQ(st.active, 1u);
    EXPECT_EQ(st.target_fill, 384);
    EXPECT_EQ(st.device_buffer, 576);
    EXPECT_EQ(st.burst, 192);
    // Without an input ring each input call must say so, the wait included, rather than return 0
    // frames or time out.
    EXPECT_EQ(velmora_client_in_stats(s.client, &st), VELMORA_ERROR_NO_IN_RING);
    EXPECT_EQ(velmora_client_in_available(s.client), VELMORA_ERROR_NO_IN_RING);
    float frame[2];
    EXPECT_EQ(velmora_client_read(s.client, frame, 1), VELMORA_ERROR_NO_IN_RING);
    EXPECT_EQ(velmora_client_wait(s.client, VELMORA_WAIT_IN_FRAMES, 1, 0), VELMORA_ERROR_NO_IN_RING);
}

TEST(Ack, ServedWithTwoDescriptors) {
    // Output capacity, input capacity and input rate. The input rate differs from the output
    // ring's 48000, so mixing up the two rings would show.
    ServedClient s(12000, 8820, 44100);
    ASSERT_EQ(s.connect(), VELMORA_OK) << s.err.message;
    velmora_ring_stats st{};
    ASSERT_EQ(velmora_client_in_stats(s.client, &st), VELMORA_OK);
    EXPECT_EQ(st.capacity, 8820u);
    EXPECT_EQ(st.rate, 44100);
    EXPECT_EQ(st.active, 1u);
    EXPECT_EQ(velmora_client_in_rate(s.client), 44100);
    EXPECT_EQ(velmora_client_in_available(s.client), 0);
}

TEST(Ack, ArrivingInPiecesIsAssembled) {
    FakeRelay relay;
    // Destroyed before relay, since it is declared after it, while the session thread uses it by
    // reference; hence the join at the end.
    TestRing out(12000, 48000);
    relay.serve([&](int sock) {
        if (read_hello(sock).empty()) return;
        auto bytes = ack_bytes(AckFields{});
        // The descriptor rides with the first piece, as the kernel delivers it.
        send_with_fds(sock, bytes.data(), 10, {out.fd()});
        // The pieces are bytes 0 to 9, 10 to 12 and the rest. A stream keeps no message
        // boundaries, so the last two may reach the client in one read; it has to count bytes and
        // keep the descriptor from the first.
        send_with_fds(sock, bytes.data() + 10, 3, {});
        send_with_fds(sock, bytes.data() + 13, bytes.size() - 13, {});
        read_until_eof(sock);
    });
    velmora_connect_error err{};
    EXPECT_EQ(connect_to(relay.socket_path(), 0, &err), VELMORA_OK) << err.message;
    relay.join(); // before the ring goes
}

TEST(Ack, ConnectionClosedWithoutReply) {
    FakeRelay relay;
    // The session ends right after the hello. End of stream before any ack byte is "no reply",
    // whereas after some bytes, as in ReplyCutShort, it is a protocol error.
    relay.serve([](int sock) { read_hello(sock); });
    velmora_connect_error err{};
    EXPECT_EQ(connect_to(relay.socket_path(), 0, &err), VELMORA_ERROR_NO_REPLY);
}

TEST(Ack, ReplyCutShort) {
    FakeRelay relay;
    relay.serve([](int sock) {
        if (read_hello(sock).empty()) return;
        auto bytes = ack_bytes(AckFields{});
        send_with_fds(sock, bytes.data(), 20, {});
    });
    velmora_connect_error err{};
    EXPECT_EQ(connect_to(relay.socket_path(), 0, &err), VELMORA_ERROR_PROTOCOL);
    EXPECT_NE(std::string(err.message).find("cut short after 20"), std::string::npos) << err.message;
}

TEST(Ack, SilentRelayTimesOut) {
    FakeRelay relay;
    // Swallows the hello and stays connected, so only the 200 ms limit can end the connect; the
    // client's close then ends the session.
    relay.serve([](int sock) { read_until_eof(sock); });
    velmora_connect_error err{};
    EXPECT_EQ(connect_to(relay.socket_path(), 200, &err), VELMORA_ERROR_TIMEOUT);
}

TEST(SocketPath, NothingListening) {
    FakeRelay relay; // for its private directory only
    velmora_connect_error err{};
    EXPECT_EQ(connect_to(relay.dir() + "/no-socket-here", 0, &err), VELMORA_ERROR_NOT_RUNNING);
    EXPECT_NE(std::string(err.message).find("relay not running"), std::string::npos) << err.message;
}

TEST(SocketPath, LengthLimitIs107Characters) {
    velmora_connect_error err{};
    // 5 + 102 = 107 characters. On Linux the address holds 108 bytes including the terminating
    // null, so one more character no longer fits.
    std::string p107 = "/tmp/" + std::string(102, 'x');
    std::string p108 = p107 + "x";
    ASSERT_EQ(p107.size(), 107u);
    // 107 characters fit the address; nothing is there, so connect finds no relay.
    EXPECT_EQ(connect_to(p107, 0, &err), VELMORA_ERROR_NOT_RUNNING);
    EXPECT_EQ(connect_to(p108, 0, &err), VELMORA_ERROR_PATH_TOO_LONG);
}

// Puts XDG_RUNTIME_DIR back after each test, because the environment is shared by all tests in the
// process.
class DefaultPath : public ::testing::Test {
protected:
    void SetUp() override {
        const char *v = std::getenv("XDG_RUNTIME_DIR");
        had_ = v != nullptr;
        if (v) saved_ = v;
    }
    void TearDown() override {
        if (had_)
            setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
        else
            unsetenv("XDG_RUNTIME_DIR");
    }
    // Tells a variable that was unset from one set to an empty value, which saved_ alone could
    // not.
    bool had_ = false;
    std::string saved_;
};

TEST_F(DefaultPath, FromXdgRuntimeDir) {
    FakeRelay relay;
    TestRing out(12000, 48000);
    relay.serve([&](int sock) {
        if (read_hello(sock).empty()) return;
        auto bytes = ack_bytes(AckFields{});
        send_with_fds(sock, bytes.data(), bytes.size(), {out.fd()});
        read_until_eof(sock);
    });
    // Points the variable at the fake relay's directory, so success shows that the client built
    // its path from it.
    setenv("XDG_RUNTIME_DIR", relay.dir().c_str(), 1);
    velmora_connect_error err{};
    EXPECT_EQ(connect_to("", 0, &err), VELMORA_OK) << err.message;
    relay.join(); // before the ring goes
}

TEST_F(DefaultPath, NoXdgRuntimeDir) {
    unsetenv("XDG_RUNTIME_DIR");
    // Uses the options just as init leaves them, without setting a path. No relay is needed, since
    // connect must fail for want of any path to try.
    velmora_client_options o;
    velmora_client_options_init(&o);
    velmora_client *client = nullptr;
    velmora_connect_error err{};
    EXPECT_EQ(velmora_client_connect(&o, &client, &err), VELMORA_ERROR_NO_SOCKET_PATH);
    EXPECT_EQ(client, nullptr);
}
