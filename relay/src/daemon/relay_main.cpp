// SPDX-License-Identifier: MIT
#include "daemon/relay_main.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include "net/accept_loop.h"
#include "core/accept_wake.h"
#include "net/client_admission.h"
#include "core/clock.h"
#include "fifo/fifo_feeder.h"
#include "net/listen_socket.h"
#include "log/log_output.h"
#include "core/protocol.h"
#include "log/relay_log.h"
#include "core/relay_stats.h"
#include "status/status_dump.h"
#include "status/status_server.h"
#include "net/stop_signals.h"
#include "daemon/exit_play_out.h"
#include "daemon/relay_options.h"
#include "daemon/supervisor.h"
#if VELMORA_HOST_ENGINE
#include "daemon/host_output_dir.h"
#endif

namespace relay {

namespace {

constexpr size_t SOCKET_PATH_BYTES = 512;
constexpr size_t SOCKET_PATH_MAX = sizeof(sockaddr_un::sun_path) - 1;  // 107 + the terminating zero
constexpr int EXIT_LOG_FLUSH_MS = 1000;  // the last lines, unless nobody reads stderr

char default_socket_path[SOCKET_PATH_BYTES];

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
            fprintf(stderr, "velmora-relay: --status: path too long (%zu bytes, at most %zu): %s\n",
                    std::strlen(status_arg), SOCKET_PATH_MAX, status_arg);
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

namespace {

int relay_run(int argc, char** argv) {
    relay_options opts;
    const int parsed = parse_relay_options(argc, argv, &opts);
    if (parsed >= 0) return parsed;
    if (opts.verbose) verbose_log.store(true, std::memory_order_relaxed);
    const char* socket_path = opts.socket_path;
    const char* status_arg = opts.status_arg;
    const bool dump = opts.dump;
    int max_clients = opts.max_clients;
    if (dump && status_arg) {
        std::string status_path;
        if (!status_path_for(status_arg, nullptr, &status_path)) return EXIT_USAGE;
        if (status_path.empty()) {
            fputs("velmora-relay: --dump reads the status socket: --status none leaves none to read\n", stderr);
            return EXIT_USAGE;
        }
        return status_dump(status_path);
    }
    if (!socket_path) {
        const char* dir = getenv("XDG_RUNTIME_DIR");
        if (!dir || !*dir) {
            fputs("velmora-relay: --socket required (XDG_RUNTIME_DIR is not set, so there is no default)\n", stderr);
            return EXIT_USAGE;
        }
        snprintf(default_socket_path, sizeof default_socket_path, "%s/%s", dir, "velmora-relay");
        socket_path = default_socket_path;
    }
    if (std::strlen(socket_path) > SOCKET_PATH_MAX) {
        fprintf(stderr, "velmora-relay: --socket: path too long (%zu bytes, at most %zu): %s\n",
                std::strlen(socket_path), SOCKET_PATH_MAX, socket_path);
        return EXIT_USAGE;
    }
    if (dump) return status_dump(socket_path + std::string(".status"));
    std::string status_path;
    if (!status_path_for(status_arg, socket_path, &status_path)) return EXIT_USAGE;
#if VELMORA_HOST_ENGINE
    // The host engine would find out only at the first stream, and play on
    // without its WAV file: a relay that cannot do what it was asked stops now.
    if (!host_output_dir_usable()) return EXIT_FILE;
#endif
    relay_stats.started_ns.store(monotonic_ns(), std::memory_order_relaxed);

    // Before any other thread: from here on no log line waits for stderr.
    log_output_start();
    (void)accept_wake_init();  // without it the loop still works, on its time-outs
    stop_signals_install();

    if (listen_socket_open(socket_path) != listen_open_result::listening) return EXIT_FAILED;

    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const int fitted = admission_fit_descriptor_limit(max_clients, files.rlim_cur);
        if (fitted < max_clients) {
            relay_log("max clients %d (descriptor limit %llu)", fitted, static_cast<unsigned long long>(files.rlim_cur));
            max_clients = fitted;
        }
    }
    status_access status_who;
    status_who.mode = opts.status_mode;
    status_who.gid = opts.status_gid;
    if (!status_path.empty() && status_server_start(status_path, socket_path, status_who) != 0) {
        listen_socket_close();
        return EXIT_FAILED;
    }

    pthread_t supervisor;
    if (pthread_create(&supervisor, nullptr, supervisor_thread, nullptr) == 0) pthread_detach(supervisor);
    if (opts.fifo_path) fifo_feeder_setup(opts.fifo_path);

    relay_log("listening on %s (protocol v%d, pid %d)", socket_path, static_cast<int>(PROTOCOL_VERSION),
              static_cast<int>(getpid()));
    accept_loop(max_clients);

    relay_log("exiting");
    listen_socket_close();
    exit_play_out();
    status_server_stop();
    return EXIT_OK;
}

}  // namespace

int relay_main(int argc, char** argv) {
    const int code = relay_run(argc, argv);
    log_output_flush(EXIT_LOG_FLUSH_MS);  // the last lines ("exiting", or why the socket failed)
    return code;
}

}  // namespace relay
