// SPDX-License-Identifier: MIT
#include "status/status_dump.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "socket/socket_path_text.h"

namespace relay {

namespace {

// Sends one request over a Unix stream socket and copies the reply to standard output chunk by
// chunk, without parsing it. Beside the copy it keeps the last few bytes received, and succeeds
// once they match the end line. A connection that closes earlier is a failure, though what arrived
// has already been written.
constexpr char END_LINE[] = "{\"end\":true}\n";

bool write_all(int fd, const char* data, size_t len) {
    while (len > 0) {
        const ssize_t r = write(fd, data, len);
        if (r < 0 && errno == EINTR) continue;
        // A return of 0 fails too, since retrying it could loop forever.
        if (r <= 0) return false;
        data += r;
        len -= static_cast<size_t>(r);
    }
    return true;
}

}  // namespace

int status_dump(const std::string& status_path) {
    sockaddr_un addr{};
    // One byte stays free for the terminating NUL, which the zeroed addr provides.
    if (status_path.size() >= sizeof addr.sun_path) {
        fprintf(stderr, "velmora-relay: status socket path too long (%zu bytes, at most %zu): %s\n",
                status_path.size(), sizeof addr.sun_path - 1, status_path.c_str());
        return 2;  // a bad argument: the socket's path leaves no room for ".status" (use --status)
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, status_path.data(), status_path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        const int err = errno;
        fprintf(stderr, "velmora-relay: %s\n", velmora::socket_text::status_connect_failure(status_path, err).c_str());
        if (fd >= 0) close(fd);
        return 4;  // unreachable, as velmora-top says it
    }
    static const char request[] = "dump\n";
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof request - 1)) {
        fprintf(stderr, "velmora-relay: %s: %s\n", status_path.c_str(), strerror(errno));
        close(fd);
        return 1;
    }
    // Copied as it comes; the reply is complete with its end line.
    std::string tail;
    char buf[4096];
    for (;;) {
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (!write_all(STDOUT_FILENO, buf, static_cast<size_t>(r))) break;
        tail.append(buf, static_cast<size_t>(r));
        // sizeof counts the NUL, so 14 bytes stay for a 13-byte end line: one split across two
        // recv calls still matches, and memory stays bounded.
        if (tail.size() > sizeof END_LINE) tail.erase(0, tail.size() - sizeof END_LINE);
        // The server keeps the connection open for further requests, so waiting for EOF here would
        // stall until its idle time-out.
        if (tail.ends_with(END_LINE)) {
            close(fd);
            return 0;
        }
    }
    close(fd);
    fprintf(stderr, "velmora-relay: %s: the reply broke off\n", status_path.c_str());
    return 1;
}

}  // namespace relay
