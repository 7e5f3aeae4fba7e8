// SPDX-License-Identifier: MIT
// Rings whose memory file or header disagrees with the ack are refused, and
// nothing of them stays mapped or open.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unistd.h>

#include "fake_relay.h"
#include "fd_count.h"
#include "test_ring.h"
#include "velmora/client.h"

using namespace wire_bytes;

namespace {

// Feeds spoiled rings and acks to velmora_client_connect and expects a refusal with the bad-ring
// code, a fitting message and no client. Rings starts as a matching set of two memory files and an
// ack, and the spoil function of a case then changes one thing in it. The relay thread sends
// whatever is left, so spoiling has to come before serve. Descriptor and mapping counts taken
// around the connect show whether the client let go of what it had received.
struct Rings {
    TestRing out{12000, 48000};
    TestRing in{9600, 48000};
    // The AckFields defaults already describe the out ring with its 12000 frames; the in ring's
    // capacity and rate default to 0 and have to be filled in.
    AckFields ack = [] {
        AckFields a{};
        a.in_capacity = 9600;
        a.in_rate = 48000;
        return a;
    }();
    // Members are initialised in declaration order, so the rings must stay above the fields that
    // copy their descriptors.
    int out_fd = out.fd();
    int in_fd = in.fd();
};

struct BadRingCase {
    const char *label;
    std::function<void(Rings &)> spoil;
    const char *message_part;
};

class BadRing : public ::testing::TestWithParam<BadRingCase> {};

TEST_P(BadRing, IsRefusedAndReleased) {
    Rings r;
    int pipe_fds[2] = {-1, -1};
    ASSERT_EQ(pipe(pipe_fds), 0);
    GetParam().spoil(r);
    if (r.out_fd == -2) r.out_fd = pipe_fds[0]; // the case asks for a descriptor that is no file

    FakeRelay relay;
    relay.serve([&](int sock) {
        if (read_hello(sock).empty()) return;
        auto bytes = ack_bytes(r.ack);
        send_with_fds(sock, bytes.data(), bytes.size(), {r.out_fd, r.in_fd});
        read_until_eof(sock);
    });
    // Taken once the rings, the pipe and the listening socket exist, so that all of these are part
    // of the baseline.
    const int fds_before = open_fd_count();
    const int maps_before = ring_mapping_count();

    velmora_client_options o;
    velmora_client_options_init(&o);
    o.socket_path = relay.socket_path().c_str();
    velmora_client *client = nullptr;
    velmora_connect_error err{};
    EXPECT_EQ(velmora_client_connect(&o, &client, &err), VELMORA_ERROR_BAD_RING);
    EXPECT_EQ(client, nullptr);
    EXPECT_NE(std::string(err.message).find(GetParam().message_part), std::string::npos) << err.message;
    // The session thread closes its accepted socket just before it ends; counting before the join
    // could still include that socket.
    relay.join();
    EXPECT_EQ(open_fd_count(), fds_before);
    EXPECT_EQ(ring_mapping_count(), maps_before);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// The sizes in the messages follow 76 + 8 * frames, a frame being two 32-bit floats: 12000 frames
// give 96076 bytes and 11000 give 88076. Making the file 8 bytes longer, by one frame, gives
// 96084.
INSTANTIATE_TEST_SUITE_P(
    HeaderAndFile, BadRing,
    ::testing::Values(
        BadRingCase{"magic", [](Rings &r) { r.out.u32(ring::magic).store(0x47524C56); }, "bad magic"},
        BadRingCase{"version", [](Rings &r) { r.out.u32(ring::version).store(2); }, "layout version 2"},
        BadRingCase{"header_capacity", [](Rings &r) { r.out.u32(ring::capacity).store(11999); },
                    "header says 11999 frames, the ack said 12000"},
        BadRingCase{"channels", [](Rings &r) { r.out.u32(ring::channels).store(1); }, "1 channels"},
        BadRingCase{"out_rate", [](Rings &r) { r.out.i32(ring::rate).store(44100); }, "sample rate 44100"},
        BadRingCase{"file_longer",
                    [](Rings &r) { ASSERT_EQ(ftruncate(r.out.fd(), static_cast<off_t>(r.out.size() + 8)), 0); },
                    "memory file has 96084 bytes, 96076 expected"},
        BadRingCase{"ack_capacity_smaller", [](Rings &r) { r.ack.out_capacity = 11000; },
                    "memory file has 96076 bytes, 88076 expected"},
        BadRingCase{"ack_capacity_zero", [](Rings &r) { r.ack.out_capacity = 0; }, "capacity of 0 frames"},
        BadRingCase{"ack_capacity_huge", [](Rings &r) { r.ack.out_capacity = 0xFFFFFFFFu; }, "capacity of 4294967295"},
        BadRingCase{"not_a_file", [](Rings &r) { r.out_fd = -2; }, "not a memory file"},
        BadRingCase{"in_header_capacity", [](Rings &r) { r.in.u32(ring::capacity).store(12000); },
                    "in ring: header says 12000 frames, the ack said 9600"},
        BadRingCase{"in_rate_zero", [](Rings &r) { r.in.i32(ring::rate).store(0); }, "in ring: sample rate 0"}),
    [](const ::testing::TestParamInfo<BadRingCase> &info) { return std::string(info.param.label); });

} // namespace
