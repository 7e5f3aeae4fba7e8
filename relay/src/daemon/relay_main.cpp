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
#include "daemon/supervisor.h"
#include "velmora_version.h"

namespace relay {

namespace {

constexpr size_t SOCKET_PATH_BYTES = 512;
constexpr size_t SOCKET_PATH_MAX = sizeof(sockaddr_un::sun_path) - 1;  // 107 + the terminating zero
constexpr long MAX_CLIENTS_LIMIT = 100000;
constexpr int EXIT_LOG_FLUSH_MS = 1000;  // the last lines, unless nobody reads stderr

char default_socket_path[SOCKET_PATH_BYTES];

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
    "  --max-clients N     at most N connections at once (default 64, lowered to\n"
    "                      fit the descriptor limit)\n"
    "  --log               verbose log: every log line also on standard error\n"
    "  --help              this text\n"
    "  --version           the version of velmora-relay\n"
    "\n"
    "Log lines go to the Android log under the tag VL-Relay. SIGINT, SIGTERM or\n"
    "SIGHUP stops the relay and removes the socket.\n"
    "\n"
    "Exit codes: 0 stopped; 1 the socket cannot be made, bound or listened on, or\n"
    "another relay is already running on it;\n"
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


// A whole decimal number from 1 to MAX_CLIENTS_LIMIT, digits only, or -1.
int parse_max_clients(const char* text) {
    if (*text < '0' || *text > '9') return -1;  // strtol would skip blanks and take a sign
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > MAX_CLIENTS_LIMIT) return -1;
    return static_cast<int>(v);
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

namespace {

int relay_run(int argc, char** argv) {
    const char* socket_path = nullptr;
    const char* fifo_path = nullptr;
    const char* status_arg = nullptr;
    bool dump = false;
    int max_clients = DEFAULT_MAX_CLIENTS;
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
        } else if (std::strcmp(a, "--max-clients") == 0) {
            if (i + 1 >= argc || (max_clients = parse_max_clients(argv[++i])) < 0) return usage();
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

    // Before any other thread: from here on no log line waits for stderr.
    log_output_start();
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
    if (!status_path.empty() && status_server_start(status_path, socket_path) != 0) {
        listen_socket_close();
        return 1;
    }

    pthread_t supervisor;
    if (pthread_create(&supervisor, nullptr, supervisor_thread, nullptr) == 0) pthread_detach(supervisor);
    if (fifo_path) fifo_feeder_setup(fifo_path);

    relay_log("listening on %s (protocol v%d, pid %d)", socket_path, static_cast<int>(PROTOCOL_VERSION),
              static_cast<int>(getpid()));
    accept_loop(max_clients);

    relay_log("exiting");
    listen_socket_close();
    exit_play_out();
    status_server_stop();
    return 0;
}

}  // namespace

int relay_main(int argc, char** argv) {
    const int code = relay_run(argc, argv);
    log_output_flush(EXIT_LOG_FLUSH_MS);  // the last lines ("exiting", or why the socket failed)
    return code;
}

}  // namespace relay
