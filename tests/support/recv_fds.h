// SPDX-License-Identifier: MIT
// Receiving a message with the descriptors sent beside it (SCM_RIGHTS), as
// the relay sends its ack and ring descriptors.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace test_support {

// One recvmsg of up to `len` bytes into `data` (retried on EINTR); every
// descriptor that comes with them is appended to *fds (closed when fds is
// null). The byte count, 0 at the end of the stream, -1 on an error (errno).
inline ssize_t recv_once_with_fds(int fd, void* data, size_t len, std::vector<int>* fds) {
    for (;;) {
        iovec iov{data, len};
        alignas(cmsghdr) char control[256];
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        const ssize_t r = recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return -1;
        for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
            const size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < n; ++i) {
                int f;
                std::memcpy(&f, CMSG_DATA(c) + i * sizeof(int), sizeof f);
                if (fds)
                    fds->push_back(f);
                else
                    close(f);
            }
        }
        return r;
    }
}

// Reads up to `len` bytes into `data` within `timeout`; every descriptor that
// comes with them is appended to *fds (closed when fds is null). The byte
// count, short when the peer closed first; -1 on a time-out or an error.
inline ssize_t recv_with_fds(int fd, void* data, size_t len, std::vector<int>* fds, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    size_t got = 0;
    while (got < len) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        const int pr = poll(&p, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return -1;
        const ssize_t r = recv_once_with_fds(fd, static_cast<char*>(data) + got, len - got, fds);
        if (r < 0) return -1;
        if (r == 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

}  // namespace test_support
