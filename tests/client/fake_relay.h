// SPDX-License-Identifier: MIT
// An in-test stand-in for velmora-relay: a listening Unix socket in a
// private directory and one session thread per expected connection, which
// reads the hello and answers as the test scripts it.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "wire_bytes.h"

struct AckFields {
    uint32_t magic = wire_bytes::kAckMagic;
    int32_t status = 0;
    int32_t sample_rate = 48000;
    int32_t frames_per_burst = 192;
    int32_t buffer_frames = 576;
    uint32_t out_capacity = 12000;
    uint32_t in_capacity = 0;
    int32_t in_rate = 0;
    int32_t mic_status = 0;
    uint32_t reserved = 0;
};

std::array<unsigned char, wire_bytes::kAckSize> ack_bytes(const AckFields &a);

// The mismatch reply: status -890, every other field 0.
AckFields mismatch_reply();

// Sends `bytes` in one sendmsg with the descriptors as one SCM_RIGHTS message.
bool send_with_fds(int sock, const void *bytes, std::size_t len, const std::vector<int> &fds);

// Reads up to n bytes, stopping early only at the end of the connection or
// after 20 s.
std::vector<unsigned char> read_up_to(int sock, std::size_t n);

// Reads until the client closes its end (at most 20 s); returns what came.
std::vector<unsigned char> read_until_eof(int sock);

class FakeRelay {
public:
    FakeRelay();
    ~FakeRelay();
    FakeRelay(const FakeRelay &) = delete;
    FakeRelay &operator=(const FakeRelay &) = delete;

    const std::string &dir() const { return dir_; }
    // <dir>/velmora-relay, the name the default path uses.
    const std::string &socket_path() const { return path_; }

    // Accepts the next connection on a thread and runs session(sock) there;
    // the socket is closed when session returns.
    void serve(std::function<void(int sock)> session);
    // Waits for the session to end.
    void join();

private:
    std::string dir_, path_;
    int listen_fd_ = -1;
    std::thread thread_;
};

// Reads the 376-byte hello; empty if the connection ended first.
std::vector<unsigned char> read_hello(int sock);
