#include "relay_main.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/un.h>
#include <unistd.h>

#include "accept_loop.h"
#include "accept_wake.h"
#include "client_admission.h"
#include "fifo_feeder.h"
#include "listen_socket.h"
#include "protocol.h"
#include "relay_log.h"
#include "stop_signals.h"
#include "supervisor.h"

namespace relay {

namespace {

constexpr size_t SOCKET_PATH_BYTES = 512;
constexpr size_t SOCKET_PATH_MAX = sizeof(sockaddr_un::sun_path) - 1;  // 107 + the terminating zero
constexpr long MAX_CLIENTS_LIMIT = 100000;

char default_socket_path[SOCKET_PATH_BYTES];

int usage() {
    fputs("usage: velmora-relay --socket <path> [--mic-fifo <path>] [--log]\n", stderr);
    return 2;
}

// A whole decimal number from 1 to MAX_CLIENTS_LIMIT, digits only, or -1.
int parse_max_clients(const char* text) {
    if (*text < '0' || *text > '9') return -1;  // strtol would skip blanks and take a sign
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > MAX_CLIENTS_LIMIT) return -1;
    return static_cast<int>(v);
}

}  // namespace

int relay_main(int argc, char** argv) {
    const char* socket_path = nullptr;
    const char* fifo_path = nullptr;
    int max_clients = DEFAULT_MAX_CLIENTS;
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (std::strcmp(a, "--socket") == 0 || std::strcmp(a, "--mic-fifo") == 0) {
            if (i + 1 >= argc) return usage();
            (a[2] == 's' ? socket_path : fifo_path) = argv[++i];
        } else if (std::strcmp(a, "--max-clients") == 0) {
            if (i + 1 >= argc || (max_clients = parse_max_clients(argv[++i])) < 0) return usage();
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

    (void)accept_wake_init();  // without it the loop still works, on its time-outs
    stop_signals_install();

    if (listen_socket_open(socket_path) != listen_open_result::listening) return 1;

    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const int fitted = admission_fit_descriptor_limit(max_clients, files.rlim_cur);
        if (fitted < max_clients) {
            relay_log("max clients %d (descriptor limit %llu)", fitted, static_cast<unsigned long long>(files.rlim_cur));
            max_clients = fitted;
        }
    }

    pthread_t supervisor;
    if (pthread_create(&supervisor, nullptr, supervisor_thread, nullptr) == 0) pthread_detach(supervisor);
    if (fifo_path) fifo_feeder_setup(fifo_path);

    relay_log("listening on %s (protocol v%d, pid %d)", socket_path, static_cast<int>(PROTOCOL_VERSION),
              static_cast<int>(getpid()));
    accept_loop(max_clients);

    relay_log("exiting");
    listen_socket_close();
    return 0;
}

}  // namespace relay
