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

#include <string>

#include "client_worker.h"
#include "clock.h"
#include "fifo_feeder.h"
#include "protocol.h"
#include "relay_client.h"
#include "relay_log.h"
#include "relay_stats.h"
#include "status_dump.h"
#include "status_server.h"
#include "supervisor.h"
#include "velmora_version.h"

namespace relay {

namespace {

constexpr size_t SOCKET_PATH_BYTES = 512;
constexpr size_t SOCKET_PATH_MAX = sizeof(sockaddr_un::sun_path) - 1;  // 107 + the terminating zero
constexpr int LISTEN_BACKLOG = 8;

volatile sig_atomic_t stop_requested = 0;
// The handler also pokes this pipe, so the accept loop wakes whichever thread
// the signal was delivered to.
int stop_pipe[2] = {-1, -1};

char default_socket_path[SOCKET_PATH_BYTES];

void on_stop_signal(int) {
    stop_requested = 1;
    if (stop_pipe[1] >= 0) {
        const char b = 1;
        ssize_t ignored = write(stop_pipe[1], &b, 1);
        (void)ignored;  // a full pipe already holds a wake-up
    }
}

const char USAGE[] = "usage: velmora-relay --socket <path> [--mic-fifo <path>] [--log]\n";

const char HELP[] =
    "Serves audio clients on a Unix stream socket: each client gets shared-memory\n"
    "rings and an AAudio output stream of its own.\n"
    "\n"
    "  --socket PATH, --socket=PATH\n"
    "                      where to listen (default $XDG_RUNTIME_DIR/velmora-relay)\n"
    "  --mic-fifo PATH, --mic-fifo=PATH\n"
    "                      also feed the microphone into the FIFO at PATH (48000 Hz\n"
    "                      mono s16le, for PulseAudio's module-pipe-source)\n"
    "  --status PATH       the status socket (default: the socket's path with\n"
    "                      .status appended; none turns it off)\n"
    "  --dump              print the running relay's state, clients and newest log\n"
    "                      lines from its status socket as JSON Lines, then exit\n"
    "  --log               verbose log: every log line also on standard error\n"
    "  --help              this text\n"
    "  --version           the version of velmora-relay\n"
    "\n"
    "Log lines go to the Android log under the tag VL-Relay. SIGINT or SIGTERM\n"
    "stops the relay and removes the socket.\n"
    "\n"
    "Exit codes: 0 stopped; 1 the socket cannot be made, bound or listened on;\n"
    "2 bad arguments or socket path.\n";

int usage() {
    fputs(USAGE, stderr);
    return 2;
}

// "--name=value" for an option that takes a value: the value, else null.
const char* inline_value(const char* arg, const char* name) {
    const size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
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
            relay_stats_add(relay_stats.refused_errors);
            close(conn);
            continue;
        }
        client_list_push(c);
        pthread_t thread;
        if (pthread_create(&thread, nullptr, client_worker, c) != 0) {
            relay_stats_add(relay_stats.refused_errors);
            client_teardown(c);
            continue;
        }
        pthread_detach(thread);
    }
}

// The status socket's path: --status PATH, none for no status socket, by
// default the relay's socket with ".status" appended. False (after a line on
// standard error) when the path cannot be used; "" means no status socket.
bool status_path_for(const char* status_arg, const char* socket_path, std::string* out) {
    if (status_arg && std::strcmp(status_arg, "none") == 0) {
        out->clear();
        return true;
    }
    if (status_arg) {
        if (std::strlen(status_arg) > SOCKET_PATH_MAX) {
            fputs("status socket path too long\n", stderr);
            return false;
        }
        if (socket_path && std::strcmp(status_arg, socket_path) == 0) {
            fputs("velmora-relay: --status must differ from --socket\n", stderr);
            return false;
        }
        *out = status_arg;
        return true;
    }
    *out = std::string(socket_path) + ".status";
    if (out->size() > SOCKET_PATH_MAX) {
        // Only the derived path is too long: the relay itself can still run.
        relay_log("status socket off: %s is too long (use --status)", out->c_str());
        out->clear();
    }
    return true;
}

}  // namespace

int relay_main(int argc, char** argv) {
    const char* socket_path = nullptr;
    const char* fifo_path = nullptr;
    const char* status_arg = nullptr;
    bool dump = false;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const char* value = nullptr;
        if (std::strcmp(a, "--socket") == 0 || std::strcmp(a, "--mic-fifo") == 0) {
            if (i + 1 >= argc) return usage();
            (a[2] == 's' ? socket_path : fifo_path) = argv[++i];
        } else if ((value = inline_value(a, "--socket"))) {
            socket_path = value;
        } else if ((value = inline_value(a, "--mic-fifo"))) {
            fifo_path = value;
        } else if (std::strcmp(a, "--status") == 0) {
            if (i + 1 >= argc) return usage();
            status_arg = argv[++i];
        } else if (std::strcmp(a, "--dump") == 0) {
            dump = true;
        } else if (std::strcmp(a, "--log") == 0) {
            verbose_log.store(true, std::memory_order_relaxed);
        } else if (std::strcmp(a, "--help") == 0) {
            fputs(USAGE, stdout);
            fputs(HELP, stdout);
            return 0;
        } else if (std::strcmp(a, "--version") == 0) {
            fputs("velmora-relay " VELMORA_VERSION "\n", stdout);
            return 0;
        } else {
            return usage();
        }
    }
    if (dump && status_arg) {
        std::string status_path;
        if (!status_path_for(status_arg, nullptr, &status_path)) return 2;
        if (status_path.empty()) return usage();
        return status_dump(status_path);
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
    if (dump) return status_dump(socket_path + std::string(".status"));
    std::string status_path;
    if (!status_path_for(status_arg, socket_path, &status_path)) return 2;
    relay_stats.started_ns.store(monotonic_ns(), std::memory_order_relaxed);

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
    if (!status_path.empty() && status_server_start(status_path, socket_path) != 0) {
        close(listen_fd);
        remove_stale_socket(socket_path);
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
    status_server_stop();
    return 0;
}

}  // namespace relay
