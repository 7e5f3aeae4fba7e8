// SPDX-License-Identifier: MIT
#include "handshake.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "shared_futex.h"
#include "socket/socket_path_text.h"

namespace velmora {

// Takes a connect from a path to a received ack: the path is resolved, the hello built, the socket
// opened, the bytes sent and the ack read with its descriptors. The path must be resolved first,
// since open_connection copies it without a length check. Failures go through the ConnectReport,
// except in send_all, which returns a bare errno. Descriptors gather in the AckReceipt, also when
// receive_ack fails, and stay open until close_receipt_fds or the caller closes them.
int resolve_socket_path(const char *given, char (&path)[kSocketPathMax], ConnectReport &report) {
    // An empty string counts as no path given.
    if (given && *given) {
        if (std::strlen(given) >= sizeof path)
            return report.fail(VELMORA_ERROR_PATH_TOO_LONG, 0, "socket path too long (%zu bytes)", std::strlen(given));
        std::snprintf(path, sizeof path, "%s", given);
    } else {
        const char *dir = std::getenv("XDG_RUNTIME_DIR");
        if (!dir)
            return report.fail(VELMORA_ERROR_NO_SOCKET_PATH, 0,
                               "no socket path: XDG_RUNTIME_DIR is not set and no socket was given");
        // snprintf returns the length it wanted to write, so a result of 512 or more means the
        // path was cut.
        int n = std::snprintf(path, sizeof path, "%s/%s", dir, "velmora-relay");
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof path)
            return report.fail(VELMORA_ERROR_PATH_TOO_LONG, 0, "socket path too long: %s/velmora-relay", dir);
    }
    // The address holds at most 107 characters and the terminating zero.
    if (std::strlen(path) >= sizeof(sockaddr_un::sun_path))
        return report.fail(VELMORA_ERROR_PATH_TOO_LONG, 0, "socket path too long (%zu characters, at most %zu): %s",
                           std::strlen(path), sizeof(sockaddr_un::sun_path) - 1, path);
    return VELMORA_OK;
}

int build_hello(const velmora_client_options &opts, wire::HelloMsg *hello, ConnectReport &report) {
    // Supplies the terminating zeros of both strings, which are copied without them, and keeps
    // stray stack bytes from going out on the socket.
    std::memset(hello, 0, sizeof *hello);
    hello->magic = wire::kHelloMagic;
    // An override of 0 means none, so version 0 cannot be sent.
    hello->version = opts.version_override ? opts.version_override : wire::kProtocolVersion;
    hello->flags = opts.flags;
    hello->perf = opts.perf;
    hello->ms = opts.ms;
    hello->maxms = opts.maxms;
    hello->bf = opts.bf;
    hello->mbf = opts.mbf;
    hello->stall_ms = opts.stall_ms;
    hello->decay_quiet_ms = opts.decay_quiet_ms;
    hello->decay_window_ms = opts.decay_window_ms;
    hello->backoff_max = opts.backoff_max;
    hello->id = opts.id;
    hello->log = opts.log;
    if (opts.settings_path) {
        // A cut path would name another file: refuse it instead.
        std::size_t len = std::strlen(opts.settings_path);
        if (len >= sizeof hello->settings_path)
            return report.fail(VELMORA_ERROR_INVALID_ARGUMENT, 0, "settings path too long (%zu bytes, at most %zu)", len,
                               sizeof hello->settings_path - 1);
        std::memcpy(hello->settings_path, opts.settings_path, len);
    }
    if (opts.name) {
        // The name only labels log lines; cutting it is harmless.
        std::size_t len = strnlen(opts.name, sizeof hello->name - 1);
        std::memcpy(hello->name, opts.name, len);
    }
    return VELMORA_OK;
}

namespace {

// The words socket_path_text.h finds for a failed connect; "" when it has
// none, or no memory for them (nothing may throw through the C API).
std::string detail_of(const char *path, int err, bool kind_only) noexcept {
    try {
        return kind_only ? socket_text::not_a_socket(path) : socket_text::connect_detail(path, err);
    } catch (...) {
        return {};
    }
}

} // namespace

int connect_failed(const char *path, int e, ConnectReport &report) {
    // Asked first, because a path of the wrong kind needs other advice than a relay that is not
    // running.
    const std::string what = detail_of(path, e, true);
    if (!what.empty()) {
        // No relay can listen there: the path is wrong, not the relay.
        const bool directory = what.ends_with("a directory, not a socket");
        // For the directory /tmp the message ends in "give the relay's socket (e.g.
        // /tmp/velmora-relay)".
        return report.fail(VELMORA_ERROR_NOT_RUNNING, e, "%s: give the relay's socket%s%s%s", what.c_str(),
                           directory ? " (e.g. " : " (the path velmora-relay --socket listens on)",
                           directory ? path : "", directory ? "/velmora-relay)" : "");
    }
    const std::string detail = detail_of(path, e, false);
    // ENOENT means no file is there, ECONNREFUSED a file on which nothing accepts; both count as a
    // relay that is not running.
    if (e == ENOENT || e == ECONNREFUSED)
        return report.fail(VELMORA_ERROR_NOT_RUNNING, e, "relay not running: nothing listens at %s (%s%s%s)", path,
                           std::strerror(e), detail.empty() ? "" : ": ", detail.c_str());
    // The start of the detail text picks the hint: a directory needs search permission, the socket
    // itself write permission.
    if (e == EACCES || e == EPERM)
        return report.fail(VELMORA_ERROR_CONNECT, e, "cannot connect to %s: %s: %s: %s", path, std::strerror(e),
                           detail.c_str(),
                           detail.starts_with("directory") ? "its owner may chmod o+x it"
                                                           : "its owner may chmod 0666 it, or run this as the owner");
    return report.fail(VELMORA_ERROR_CONNECT, e, "cannot connect to %s: %s%s%s", path, std::strerror(e),
                       detail.empty() ? "" : ": ", detail.c_str());
}

int open_connection(const char *path, int *sock, ConnectReport &report) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return report.fail(VELMORA_ERROR_CONNECT, errno, "socket: %s", std::strerror(errno));
    // The zeroed struct ends the path, which is copied without its zero.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, std::strlen(path)); // length checked by resolve_socket_path
    int rc;
    do {
        rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) {
        // Saved before close, which may overwrite errno.
        int e = errno;
        close(fd);
        return connect_failed(path, e, report);
    }
    *sock = fd;
    return VELMORA_OK;
}

int send_all(int sock, const void *data, std::size_t size) {
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        // With MSG_NOSIGNAL a vanished relay gives EPIPE; without it SIGPIPE could end the host
        // program. A send may take only part of the bytes, so the loop goes on from where it
        // stopped.
        ssize_t n = send(sock, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Adds to what earlier reads of the same ack left in the receipt. Descriptors past kMaxAckFds are
// closed at once, as nothing else would hold their numbers.
static void take_descriptors(msghdr &msg, AckReceipt *receipt) {
    if (msg.msg_flags & MSG_CTRUNC) receipt->control_truncated = true;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // cmsg_len counts the header too: on 64-bit Linux a length of 24 less 16 leaves 8 bytes,
        // two descriptors.
        std::size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        const unsigned char *data = CMSG_DATA(c);
        for (std::size_t i = 0; i < n; ++i) {
            int fd;
            std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
            if (receipt->fd_count < kMaxAckFds)
                receipt->fds[receipt->fd_count++] = fd;
            else
                close(fd);
        }
    }
}

int receive_ack(int sock, int32_t timeout_ms, AckReceipt *receipt, ConnectReport &report) {
    // One fixed end time for the whole ack, so a relay that sends byte by byte cannot stretch the
    // wait.
    const int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ns() + int64_t{timeout_ms} * 1000000;
    auto *buf = reinterpret_cast<unsigned char *>(&receipt->ack);
    std::size_t got = 0;
    while (got < sizeof receipt->ack) {
        int wait_ms = -1;
        if (deadline >= 0) {
            int64_t left = deadline - monotonic_ns();
            // With a timeout of 0 this ends the loop before the first read, even if an ack is
            // already queued.
            if (left <= 0) break;
            // Rounded up: 400000 ns left becomes 1 ms. Rounded down it would be 0, and poll would
            // spin until the deadline.
            wait_ms = static_cast<int>((left + 999999) / 1000000);
        }
        pollfd pfd{sock, POLLIN, 0};
        int pr = poll(&pfd, 1, wait_ms);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0) return report.fail(VELMORA_ERROR_IO, errno, "poll: %s", std::strerror(errno));
        if (pr == 0) continue; // the deadline test above ends the loop

        alignas(cmsghdr) unsigned char control[CMSG_SPACE(kMaxAckFds * sizeof(int))];
        // Asks only for the bytes still lacking: after 16 of 40 the next read takes at most 24,
        // and anything behind the ack stays in the socket.
        iovec iov{buf + got, sizeof receipt->ack - got};
        msghdr msg{};
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        // Sets close-on-exec as the descriptors arrive, so a program started by another thread
        // cannot inherit them.
        ssize_t n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return report.fail(VELMORA_ERROR_IO, errno, "receiving the ack: %s", std::strerror(errno));
        // Done before the length is looked at, so that descriptors are in the receipt for cleanup
        // whichever way this read ends.
        take_descriptors(msg, receipt);
        if (n == 0) {
            // An end before the first byte is no answer at all; one after some bytes is a
            // malformed answer.
            if (got == 0)
                return report.fail(VELMORA_ERROR_NO_REPLY, 0,
                                   "the relay closed the connection without answering the hello");
            return report.fail(VELMORA_ERROR_PROTOCOL, 0, "the ack was cut short after %zu of %zu bytes", got,
                               sizeof receipt->ack);
        }
        got += static_cast<std::size_t>(n);
    }
    if (got < sizeof receipt->ack)
        return report.fail(VELMORA_ERROR_TIMEOUT, 0, "no ack from the relay within %d ms (%zu bytes came)",
                           static_cast<int>(timeout_ms), got);
    return VELMORA_OK;
}

// Closes everything still listed, so a descriptor to be kept must be taken off the list first. The
// count drops to 0, which makes a second call do nothing.
void close_receipt_fds(AckReceipt *receipt) {
    for (int i = 0; i < receipt->fd_count; ++i) close(receipt->fds[i]);
    receipt->fd_count = 0;
}

} // namespace velmora
