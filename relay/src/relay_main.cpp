#include "relay_main.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "client_worker.h"
#include "fifo_feeder.h"
#include "log_output.h"
#include "protocol.h"
#include "relay_client.h"
#include "relay_log.h"
#include "supervisor.h"

namespace relay {

namespace {

constexpr size_t SOCKET_PATH_BYTES = 512;
constexpr size_t SOCKET_PATH_MAX = sizeof(sockaddr_un::sun_path) - 1;  // 107 + the terminating zero
constexpr int LISTEN_BACKLOG = 8;
constexpr int EXIT_LOG_FLUSH_MS = 1000;  // the last lines, unless nobody reads stderr

volatile sig_atomic_t stop_requested = 0;
// The handler also pokes this pipe, so the accept loop wakes whichever thread
// the signal was delivered to.
int stop_pipe[2] = {-1, -1};

// Has static storage because socket_path may point into it for the rest of the run.
char default_socket_path[SOCKET_PATH_BYTES];

void on_stop_signal(int) {
    stop_requested = 1;
    if (stop_pipe[1] >= 0) {
        const char b = 1;
        ssize_t ignored = write(stop_pipe[1], &b, 1);
        (void)ignored;  // a full pipe already holds a wake-up
    }
}

int usage() {
    fputs("usage: velmora-relay --socket <path> [--mic-fifo <path>] [--log]\n", stderr);
    return 2;
}

// Removes a stale socket left at the path; anything else there is left alone
// (the bind then fails and says so).
void remove_stale_socket(const char* path) {
    struct stat st;
    if (lstat(path, &st) == 0 && S_ISSOCK(st.st_mode)) unlink(path);
}

void install_stop_handlers() {
    signal(SIGPIPE, SIG_IGN);
    if (pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) stop_pipe[0] = stop_pipe[1] = -1;
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a waiting accept returns EINTR
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

// Waits for a connection or a stop request. True when the socket is readable.
bool wait_for_connection(int listen_fd) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_pipe[0], POLLIN, 0}};
    const nfds_t n = stop_pipe[0] >= 0 ? 2 : 1;
    for (;;) {
        if (stop_requested) return false;
        int r = poll(fds, n, -1);
        if (r > 0) return !stop_requested && (fds[0].revents != 0);
        if (r < 0 && errno != EINTR) return true;  // let accept report the problem
    }
}

void accept_loop(int listen_fd) {
    for (;;) {
        if (stop_requested) return;
        if (!wait_for_connection(listen_fd)) return;
        int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EINTR) continue;
            relay_log("accept: %d", errno);
            return;
        }
        relay_client* c = relay_client_new(conn);
        if (!c) {
            close(conn);
            continue;
        }
        client_list_push(c);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, client_worker, c) != 0) {
            client_teardown(c);
            continue;
        }
        pthread_detach(thread);
    }
}

}  // namespace

namespace {

int relay_run(int argc, char** argv) {
    const char* socket_path = nullptr;
    const char* fifo_path = nullptr;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--socket") == 0 || std::strcmp(a, "--mic-fifo") == 0) {
            if (i + 1 >= argc) return usage();
            (a[2] == 's' ? socket_path : fifo_path) = argv[++i];
        } else if (std::strcmp(a, "--log") == 0) {
            verbose_log.store(true, std::memory_order_relaxed);
        } else {
            return usage();
        }
    }
    if (!socket_path) {
        const char* dir = getenv("XDG_RUNTIME_DIR");
        if (!dir) {
            fputs("velmora-relay: --socket required\n", stderr);
            return 2;
        }
        snprintf(default_socket_path, sizeof default_socket_path, "%s/%s", dir, "velmora-relay");
        socket_path = default_socket_path;
    }
    if (std::strlen(socket_path) > SOCKET_PATH_MAX) {
        fputs("socket path too long\n", stderr);
        return 2;
    }

    // Before any other thread: from here on no log line waits for stderr.
    log_output_start();
    install_stop_handlers();

    int listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd < 0) {
        relay_log("socket: %d", errno);
        return 1;
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, socket_path, std::strlen(socket_path));
    remove_stale_socket(socket_path);
    if (bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        relay_log("bind %s: %d", socket_path, errno);
        close(listen_fd);
        return 1;
    }
    (void)chmod(socket_path, 0666);  // every local user may connect; a failure is not fatal
    if (listen(listen_fd, LISTEN_BACKLOG) != 0) {
        relay_log("listen: %d", errno);
        close(listen_fd);
        return 1;
    }

    pthread_t supervisor;
    if (pthread_create(&supervisor, nullptr, supervisor_thread, nullptr) == 0) pthread_detach(supervisor);
    if (fifo_path) fifo_feeder_setup(fifo_path);

    relay_log("listening on %s (protocol v%d, pid %d)", socket_path, static_cast<int>(PROTOCOL_VERSION),
              static_cast<int>(getpid()));
    accept_loop(listen_fd);

    relay_log("exiting");
    close(listen_fd);
    remove_stale_socket(socket_path);
    return 0;
}

}  // namespace

int relay_main(int argc, char** argv) {
    const int code = relay_run(argc, argv);
    // Early returns from relay_run come through here as well, so a failed start also gets its
    // queued lines out, within the time limit.
    log_output_flush(EXIT_LOG_FLUSH_MS);  // the last lines ("exiting", or why the socket failed)
    return code;
}

}  // namespace relay
