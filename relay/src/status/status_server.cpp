// SPDX-License-Identifier: MIT
#include "status/status_server.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <csignal>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "log/relay_log.h"
#include "net/bind_failure.h"
#include "core/relay_stats.h"
#include "status/status_json.h"
#include "status/status_session.h"

namespace relay {

namespace {

constexpr int STATUS_BACKLOG = 8;
constexpr int MAX_SESSIONS = 64;             // connections served at once; more are told so and closed
constexpr int SEND_TIMEOUT_S = 60;           // a peer that reads nothing for this long is dropped
// Replies are small; a peer that does not read them holds at most this much
// of the kernel's memory (which doubles the value).
constexpr int SEND_BUFFER_BYTES = 16384;
constexpr useconds_t ACCEPT_RETRY_US = 100000;

// Written by status_server_start before the accepting thread exists; read-only after.
status_paths paths;
int listen_fd = -1;

// Why the relay cannot start: in its log and, unless verbose already echoed
// it there, on standard error.
void start_failure(const std::string& why) {
    relay_log("%s", why.c_str());
    if (!verbose()) fprintf(stderr, "velmora-relay: %s\n", why.c_str());
}

void remove_if_socket(const char* path) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
}

void* session_thread(void* arg) {
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(arg));
    // Replies are built in strings: memory may run out under a running
    // relay. The connection ends; an exception leaving a thread would end
    // the relay. status_session_serve closes fd on every other way out.
    try {
        status_session_serve(fd, paths);
    } catch (...) {
        relay_log("status: out of memory for a reply - closing the connection");
        close(fd);
    }
    relay_stats.status_sessions.fetch_sub(1, std::memory_order_relaxed);
    return nullptr;
}

void refuse(int fd, const char* why) {
    try {
        const std::string text = error_json(why) + end_json();
        (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);  // best effort: it is closed anyway
    } catch (...) {
        // No memory for the explanation: the close says enough.
    }
    close(fd);
}

void start_session(int fd) {
    if (relay_stats.status_sessions.fetch_add(1, std::memory_order_relaxed) >= MAX_SESSIONS) {
        relay_stats.status_sessions.fetch_sub(1, std::memory_order_relaxed);
        refuse(fd, "too many status connections");
        return;
    }
    const timeval send_timeout{SEND_TIMEOUT_S, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);  // without it writes just block
    (void)setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SEND_BUFFER_BYTES, sizeof SEND_BUFFER_BYTES);  // else the default
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int created = pthread_create(&thread, &attr, session_thread, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
    pthread_attr_destroy(&attr);
    if (created != 0) {
        relay_stats.status_sessions.fetch_sub(1, std::memory_order_relaxed);
        refuse(fd, "no thread for this connection");
    }
}

void* accept_thread(void*) {
    for (;;) {
        const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            start_session(fd);
        } else if (errno != EINTR) {
            // Out of descriptors or memory, or an aborted connection: none
            // of it is a reason to stop serving.
            usleep(ACCEPT_RETRY_US);
        }
    }
    return nullptr;
}

}  // namespace

int status_server_start(const std::string& path, const std::string& relay_socket_path, const status_access& who) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) {
        start_failure("status socket " + path + ": path too long");
        return 1;
    }
    listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        start_failure(std::string("status socket: cannot make a Unix socket: ") + strerror(errno));
        return 1;
    }
    // Linux creates the socket file with the mode of the socket's inode (less
    // the umask): set before the bind, the file is never open to others, not
    // even for a moment. The chmod after it covers other kernels. A group
    // is given the file only after the bind, so until the chown the mode's
    // group bits still name the relay's own group: grant them only then.
    (void)fchmod(listen_fd, who.gid >= 0 ? who.mode & 0700 : who.mode);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    remove_if_socket(path.c_str());
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        start_failure(bind_failure_text(path, errno, "--status"));
        close(listen_fd);
        listen_fd = -1;
        return 1;
    }
    std::string failed;
    if (who.gid >= 0 && chown(path.c_str(), static_cast<uid_t>(-1), static_cast<gid_t>(who.gid)) != 0)
        failed = "status socket " + path + ": cannot give it group " + std::to_string(who.gid) + ": " +
                 strerror(errno) + ": choose a group the relay's user is in (--status-group)";
    else if (chmod(path.c_str(), who.mode) != 0)
        failed = "status socket " + path + ": chmod: " + strerror(errno);
    else if (listen(listen_fd, STATUS_BACKLOG) != 0)
        failed = "status socket " + path + ": listen: " + strerror(errno);
    if (!failed.empty()) {
        start_failure(failed);
        close(listen_fd);
        listen_fd = -1;
        unlink(path.c_str());
        return 1;
    }
    paths.socket = relay_socket_path;
    paths.status = path;
    // The stop signals are the main thread's business: the accepting thread,
    // and the session threads it starts, inherit a mask that blocks them.
    sigset_t stop_signals, previous;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, &previous);
    pthread_t thread;
    const int created = pthread_create(&thread, nullptr, accept_thread, nullptr);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (created != 0) {
        relay_log("status socket %s: no thread", path.c_str());
        close(listen_fd);
        listen_fd = -1;
        unlink(path.c_str());
        return 1;
    }
    pthread_detach(thread);
    relay_log("status on %s", path.c_str());
    return 0;
}

void status_server_stop() {
    if (listen_fd < 0) return;
    remove_if_socket(paths.status.c_str());
}

}  // namespace relay
