// SPDX-License-Identifier: MIT
#include "status_socket_probe.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace velmora {

namespace {

constexpr int kAnswerWaitMs = 1000;

} // namespace

bool answers_as_status_socket(const char *path) noexcept {
    sockaddr_un addr{};
    const std::size_t len = std::strlen(path);
    // The last byte stays free for the terminating zero, which the zeroed addr supplies; a path
    // that fills sun_path counts as no answer.
    if (len >= sizeof addr.sun_path) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, len);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    bool json = false;
    static const char request[] = "relay\n";
    // The request goes out without its terminating zero, 6 bytes. MSG_NOSIGNAL turns a peer's
    // early close into an error instead of a SIGPIPE.
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
        send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1)) {
        pollfd p{fd, POLLIN, 0};
        int ready;
        do {
            ready = poll(&p, 1, kAnswerWaitMs);
        } while (ready < 0 && errno == EINTR);
        char first = 0;
        // poll also reports a hang-up as ready; recv then returns 0 and the answer is false.
        json = ready > 0 && recv(fd, &first, 1, MSG_DONTWAIT) == 1 && first == '{';
    }
    close(fd);
    return json;
}

} // namespace velmora
