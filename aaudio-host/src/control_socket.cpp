// SPDX-License-Identifier: MIT
// Serves the control protocol on AAUDIO_HOST_CONTROL: an accept thread and a
// thread per client, all detached (they live as long as the process). The
// handlers only take the engine's registry lock briefly; no lock a data
// callback needs is ever held here.
#include "control_socket.h"

#include "env_config.h"
#include "resource_faults.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace aaudio_host::detail {
namespace {

// Carries newline-ended commands from a Unix stream socket to run_control_command and sends the
// replies back in request order. start_control_socket_from_env prepares the listening socket and
// hands it to accept_loop, which gives each connection to its own serve_client thread. A
// connection's descriptor passes along with it, and whoever holds it last closes it. Replies go
// through write_all, which continues after partial sends and uses MSG_NOSIGNAL, so a client that
// has gone yields an error instead of a SIGPIPE.
bool write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void serve_requests(int fd) {
    std::string pending;
    char buf[512];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        // One read may hold part of a line or several lines. "sta" followed by "ts\nstreams\n"
        // runs stats and then streams, and any unfinished rest waits in pending.
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!write_all(fd, run_control_command(line))) {
                close(fd);
                return;
            }
        }
        // Complete lines are already removed, so this measures one unfinished line and bounds what
        // a client can make the process store.
        if (pending.size() > 4096) {
            write_all(fd, "error request too long\n");
            break;
        }
    }
    close(fd);
}

// A thread of its own: what its requests need (strings, replies) may run
// out; the connection then ends, the process goes on.
void serve_client(int fd) noexcept {
    try {
        // serve_requests closes fd on each normal return, so the handler closes it only when an
        // exception cut that short. An exception leaving the thread would end the process.
        serve_requests(fd);
    } catch (...) {
        std::fprintf(stderr, "aaudio-host: control socket: out of memory for a request; closing it\n");
        close(fd);
    }
}

void accept_loop(int listen_fd) noexcept {
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            // These two errors concern a single attempt, not the listening socket, so the loop
            // goes on.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::fprintf(stderr, "aaudio-host: control socket: accept: %s\n", std::strerror(errno));
            return;
        }
        try {
            fault_point(Fault::thread);
            // The new thread owns fd once it is made; if making it throws, fd is still ours to
            // close.
            std::thread(serve_client, fd).detach();
        } catch (...) {
            std::fprintf(stderr, "aaudio-host: control socket: no thread for a connection; closing it\n");
            close(fd);
        }
    }
}

}  // namespace

void start_control_socket_from_env() noexcept {
    std::string path;
    try {
        path = control_socket_path();
    } catch (...) {
        std::fprintf(stderr, "aaudio-host: control socket: out of memory; not made\n");
        return;
    }
    if (path.empty()) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equal length is refused too, because the terminating zero needs a byte: an array of 108
    // takes a path of at most 107.
    if (path.size() >= sizeof addr.sun_path) {
        std::fprintf(stderr, "aaudio-host: control socket path too long: %s\n", path.c_str());
        return;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);

    struct stat st;
    // lstat looks at the name itself, so a symbolic link counts as no socket and is left in place.
    // The old socket file has to go because bind fails on an existing name.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            std::fprintf(stderr, "aaudio-host: control socket: %s exists and is not a socket\n",
                         path.c_str());
            return;
        }
        unlink(path.c_str());  // stale socket of an earlier process
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 16) != 0) {
        // Printed before close, which could overwrite errno.
        std::fprintf(stderr, "aaudio-host: control socket %s: %s\n", path.c_str(),
                     std::strerror(errno));
        if (fd >= 0) close(fd);
        return;
    }
    try {
        fault_point(Fault::thread);
        std::thread(accept_loop, fd).detach();
    } catch (...) {
        std::fprintf(stderr, "aaudio-host: control socket %s: no thread to serve it\n", path.c_str());
        close(fd);
        // bind has already created the file, so it is removed along with the listener.
        unlink(path.c_str());
    }
}

}  // namespace aaudio_host::detail
