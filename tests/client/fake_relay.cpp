// SPDX-License-Identifier: MIT
#include "fake_relay.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace wire_bytes;

// Plays the relay's side of a connection for the client tests. The constructor binds and listens,
// and serve starts a thread that accepts one connection and passes it to the test's session, which
// reads the hello and answers with ack_bytes and send_with_fds. Waiting for the connection and
// each read call are limited to 20 s, so a client that never comes or never closes cannot block a
// test forever. What a session writes into the test's variables may be read after join.
std::array<unsigned char, kAckSize> ack_bytes(const AckFields &a) {
    std::array<unsigned char, kAckSize> b{};
    put_u32(b.data(), ack::magic, a.magic);
    put_i32(b.data(), ack::status, a.status);
    put_i32(b.data(), ack::sample_rate, a.sample_rate);
    put_i32(b.data(), ack::frames_per_burst, a.frames_per_burst);
    put_i32(b.data(), ack::buffer_frames, a.buffer_frames);
    put_u32(b.data(), ack::out_capacity, a.out_capacity);
    put_u32(b.data(), ack::in_capacity, a.in_capacity);
    put_i32(b.data(), ack::in_rate, a.in_rate);
    put_i32(b.data(), ack::mic_status, a.mic_status);
    put_u32(b.data(), ack::reserved, a.reserved);
    return b;
}

AckFields mismatch_reply() {
    AckFields a{};
    a.status = -890;
    // The defaults describe a served connection at 48000 Hz, so these have to be cleared; the in
    // ring and microphone fields are 0 already.
    a.sample_rate = a.frames_per_burst = a.buffer_frames = 0;
    a.out_capacity = 0;
    return a;
}

bool send_with_fds(int sock, const void *bytes, std::size_t len, const std::vector<int> &fds) {
    iovec iov{const_cast<void *>(bytes), len};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Holds at most eight descriptors, which is the limit for callers. The alignment is needed
    // because the buffer is accessed as a cmsghdr.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(8 * sizeof(int))] = {};
    if (!fds.empty()) {
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts; the receiver works out
        // the number of descriptors from this length.
        c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
    }
    // With MSG_NOSIGNAL a client that has already closed makes the send fail instead of killing
    // the test process with SIGPIPE.
    return sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(len);
}

namespace {

constexpr int kSessionLimitMs = 20000;

// Waits for input up to the session limit; false on time-out.
bool readable(int sock, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Computed anew in each round, so interrupted polls do not extend the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{sock, POLLIN, 0};
        int rc = poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

} // namespace

std::vector<unsigned char> read_up_to(int sock, std::size_t n) {
    std::vector<unsigned char> out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSessionLimitMs);
    unsigned char buf[512];
    while (out.size() < n && readable(sock, deadline)) {
        // Asks for no more than is still wanted, so bytes that follow a hello stay in the socket
        // for the next read.
        ssize_t got = read(sock, buf, std::min(sizeof buf, n - out.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.insert(out.end(), buf, buf + got);
    }
    return out;
}

std::vector<unsigned char> read_until_eof(int sock) { return read_up_to(sock, SIZE_MAX); }

std::vector<unsigned char> read_hello(int sock) {
    std::vector<unsigned char> h = read_up_to(sock, kHelloSize);
    // A partial hello is dropped, so sessions need only test for empty.
    if (h.size() != kHelloSize) h.clear();
    return h;
}

FakeRelay::FakeRelay() {
    char tmpl[] = "/tmp/velmora-client-test.XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    dir_ = tmpl;
    path_ = dir_ + "/velmora-relay";
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 8) != 0)
        throw std::runtime_error("fake relay socket");
}

FakeRelay::~FakeRelay() {
    // The thread may still be waiting on the listening socket, so it has to end before that is
    // closed. The socket file goes before the directory, as rmdir removes only empty ones.
    join();
    close(listen_fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
}

void FakeRelay::serve(std::function<void(int sock)> session) {
    // Assigning to a std::thread that is still joinable terminates the program, so an earlier
    // session is waited for first.
    join();
    thread_ = std::thread([this, session = std::move(session)] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSessionLimitMs);
        if (!readable(listen_fd_, deadline)) return;
        int sock = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (sock < 0) return;
        session(sock);
        close(sock);
    });
}

void FakeRelay::join() {
    if (thread_.joinable()) thread_.join();
}
