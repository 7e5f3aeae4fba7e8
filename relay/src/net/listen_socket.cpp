// SPDX-License-Identifier: MIT
#include "net/listen_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/accept_wake.h"
#include "core/protocol.h"
#include "net/bind_failure.h"
#include "log/relay_log.h"

namespace relay {

namespace {

constexpr int LISTEN_BACKLOG = 8;

// The file a bind made: what "still ours" is checked against. Kept in the
// types of stat's own fields: on 32-bit bionic dev_t and ino_t are narrower
// than st_dev and st_ino (unsigned long long), and brace-initialising from
// them would not compile.
struct file_identity {
    decltype(stat::st_dev) dev = 0;
    decltype(stat::st_ino) ino = 0;
    bool known = false;
};

pthread_mutex_t state_lock = PTHREAD_MUTEX_INITIALIZER;
// All under state_lock.
char socket_path[sizeof(sockaddr_un::sun_path)];
int current_fd = -1;      // the accept loop's socket
int replacement_fd = -1;  // bound by a watch, not yet taken by the accept loop
file_identity bound_file;
bool closed = false;
bool lost_logged = false;   // the "gone" line was written for this loss
bool other_logged = false;  // the "another relay" line was written for this loss

sockaddr_un address_of(const char* path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path, strnlen(path, sizeof addr.sun_path - 1));
    return addr;
}

bool is_our_file(const char* path, const file_identity& id) {
    struct stat st;
    return id.known && lstat(path, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == id.dev && st.st_ino == id.ino;
}

// True when a listening socket answers at the path. A full backlog (EAGAIN)
// also means a live listener; a refused connection means a stale file.
bool relay_answers(const sockaddr_un& addr) {
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (probe < 0) return false;
    const int r = connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    const bool answered = r == 0 || errno == EAGAIN || errno == EINPROGRESS;
    close(probe);
    return answered;
}

// A reason the relay cannot start: in its log, and on standard error for
// whoever started it (without --log the log may be only the Android log).
void start_failure(const std::string& why) {
    relay_log("%s", why.c_str());
    if (!verbose()) fprintf(stderr, "velmora-relay: %s\n", why.c_str());  // verbose: the log said it there
}

// Socket, running-relay check, bind, chmod, listen. `quiet` leaves failures
// unlogged (a watch retries every tick).
listen_open_result bind_path(const char* path, bool quiet, int* fd_out, file_identity* id_out) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (!quiet) start_failure("cannot make a Unix socket: " + std::string(strerror(errno)));
        return listen_open_result::failed;
    }
    const sockaddr_un addr = address_of(path);
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) {
        if (relay_answers(addr)) {
            close(fd);
            return listen_open_result::already_running;
        }
        unlink(path);  // stale: its relay is gone
    }
    // Anything else at the path is left alone; the bind then fails and says so.
    if (bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (!quiet) start_failure(bind_failure_text(path, errno, "--socket"));
        close(fd);
        return listen_open_result::failed;
    }
    (void)chmod(path, 0666);  // every local user may connect; a failure is not fatal
    file_identity id;
    if (lstat(path, &st) == 0) id = {st.st_dev, st.st_ino, true};
    if (listen(fd, LISTEN_BACKLOG) != 0) {
        if (!quiet) start_failure("listen " + std::string(path) + ": " + strerror(errno));
        close(fd);
        if (is_our_file(path, id)) unlink(path);
        return listen_open_result::failed;
    }
    *fd_out = fd;
    *id_out = id;
    return listen_open_result::listening;
}

}  // namespace

listen_open_result listen_socket_open(const char* path) {
    int fd = -1;
    file_identity id;
    const listen_open_result r = bind_path(path, false, &fd, &id);
    if (r == listen_open_result::already_running) {
        relay_log("%s: a relay is already running there", path);
        // Said on standard error too: whoever started this one is told why it stopped.
        fprintf(stderr, "velmora-relay: a relay is already running on %s\n", path);
    }
    if (r != listen_open_result::listening) return r;
    pthread_mutex_lock(&state_lock);
    snprintf(socket_path, sizeof socket_path, "%s", path);
    current_fd = fd;
    bound_file = id;
    closed = false;
    pthread_mutex_unlock(&state_lock);
    return r;
}

int listen_socket_current() {
    pthread_mutex_lock(&state_lock);
    if (replacement_fd >= 0) {
        // Connections still queued on the old socket arrived before the path
        // was lost; they are refused with it.
        if (current_fd >= 0) close(current_fd);
        current_fd = replacement_fd;
        replacement_fd = -1;
    }
    const int fd = current_fd;
    pthread_mutex_unlock(&state_lock);
    return fd;
}

void listen_socket_watch() {
    pthread_mutex_lock(&state_lock);
    if (closed || current_fd < 0 || replacement_fd >= 0 || is_our_file(socket_path, bound_file)) {
        pthread_mutex_unlock(&state_lock);
        return;
    }
    if (!lost_logged) {
        relay_log("socket %s is gone - binding it again when possible", socket_path);
        lost_logged = true;
    }
    int fd = -1;
    file_identity id;
    switch (bind_path(socket_path, true, &fd, &id)) {
    case listen_open_result::listening:
        replacement_fd = fd;
        bound_file = id;
        lost_logged = other_logged = false;
        relay_log("listening on %s again (protocol v%d, pid %d)", socket_path, static_cast<int>(PROTOCOL_VERSION),
                  static_cast<int>(getpid()));
        accept_wake();
        break;
    case listen_open_result::already_running:
        if (!other_logged) relay_log("%s: another relay answers there now - leaving it", socket_path);
        other_logged = true;
        break;
    case listen_open_result::failed:
        break;  // the directory is not back yet; next tick
    }
    pthread_mutex_unlock(&state_lock);
}

void listen_socket_close() {
    pthread_mutex_lock(&state_lock);
    closed = true;
    for (int* fd : {&current_fd, &replacement_fd}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
    if (is_our_file(socket_path, bound_file)) unlink(socket_path);
    pthread_mutex_unlock(&state_lock);
}

}  // namespace relay
