// SPDX-License-Identifier: MIT
#include "daemon/relay_options.h"

#include <grp.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/client_admission.h"
#include "velmora_version.h"

namespace relay {

namespace {

// Turns argv into a relay_options record, or into an exit code after printing help, the version or
// a mistake. One pass over argv only collects the text of options that take a value; the count,
// the mode and the group are converted after it, so a repeated option counts with its last value
// and --help wins over a bad value before it. Each converter answers -1 for text it refuses, which
// mistake() turns into a message and code 2. Stored strings stay pointers into argv, so argv must
// outlive the record.
constexpr long MAX_CLIENTS_LIMIT = 100000;
// Outside the exit codes 0 to 4, so the caller can tell going on from stopping with success, which
// is 0.
constexpr int KEEP_GOING = -1;

// Kept apart from HELP because a mistake prints only this part, to standard error, while --help
// prints both to standard output.
const char USAGE[] =
    "usage: velmora-relay [--socket PATH] [--mic-fifo PATH] [--status PATH|none]\n"
    "                     [--status-mode MODE] [--status-group GROUP]\n"
    "                     [--max-clients N] [--log]\n"
    "       velmora-relay --dump [--socket PATH | --status PATH]\n"
    "       velmora-relay -h | --help | -V | --version\n";

// Starts with a blank line because it follows USAGE directly. Limits and defaults are plain text
// here, so a change to MAX_CLIENTS_LIMIT or to a default must be repeated in these lines.
const char HELP[] =
    "\n"
    "Serves audio clients on a Unix stream socket: each client gets shared-memory\n"
    "rings and an AAudio output stream of its own.\n"
    "\n"
    "  --socket PATH       where to listen (default $XDG_RUNTIME_DIR/velmora-relay;\n"
    "                      at most 107 bytes); the socket gets mode 0666\n"
    "  --mic-fifo PATH     also feed the microphone into the FIFO at PATH (48000 Hz\n"
    "                      mono s16le, for PulseAudio's module-pipe-source)\n"
    "  --status PATH       the status socket (default: the socket's path with\n"
    "                      .status appended; none turns it off)\n"
    "  --status-mode MODE  the status socket's mode, octal (default 0600: only\n"
    "                      the relay's user may read it)\n"
    "  --status-group GROUP\n"
    "                      give the status socket this group (a name or a number),\n"
    "                      e.g. --status-mode 0660 --status-group audio lets the\n"
    "                      group's users run velmora-top\n"
    "  --dump              print the running relay's state, clients and newest log\n"
    "                      lines from its status socket as JSON Lines, then exit\n"
    "  --max-clients N     at most N connections at once (1 to 100000, default 64,\n"
    "                      lowered to fit the descriptor limit)\n"
    "  --log               verbose log: the verbose lines too (adaptive steps,\n"
    "                      heartbeats, probes); on Android every line also on\n"
    "                      standard error\n"
    "  -h, --help          this text\n"
    "  -V, --version       the version of velmora-relay\n"
    "\n"
    "An option's value may also follow an equals sign (--socket=PATH).\n"
    "Log lines go to the Android log under the tag VL-Relay (on Linux that is\n"
    "standard error), each once, as logcat -v threadtime,year shows them:\n"
    "  2027-01-02 14:45:01.123  4242  4250 I VL-Relay: listening on ...\n"
    "(local time, pid, thread id). SIGINT, SIGTERM or SIGHUP stops the relay and\n"
    "removes the socket.\n"
    "\n"
    "Exit codes: 0 stopped (or --dump printed the state); 1 the socket cannot be\n"
    "made, bound or listened on, another relay is already running on it, or the\n"
    "status socket's reply broke off; 2 bad arguments (a path too long included);\n"
    "3 the audio engine's output directory cannot be written (host engine only);\n"
    "4 --dump: the status socket cannot be reached.\n";

// Returns the exit code so that a caller can report and stop in one statement. The format
// attribute has the compiler check each call's arguments against fmt.
[[gnu::format(printf, 1, 2)]] int mistake(const char* fmt, ...) {
    fputs("velmora-relay: ", stderr);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(stderr, fmt, ap);
    va_end(ap);
    fprintf(stderr, "\n%sTry 'velmora-relay --help'.\n", USAGE);
    return EXIT_USAGE;
}

// A whole decimal number from 1 to MAX_CLIENTS_LIMIT, digits only, or -1.
int parse_max_clients(const char* text) {
    if (*text < '0' || *text > '9') return -1;  // strtol would skip blanks and take a sign
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // Each test catches a different input: errno a number too big for long, *end trailing text as
    // in "12x", the range "0" or "100001". The limit also keeps the cast to int lossless.
    if (errno != 0 || end == text || *end != '\0' || v < 1 || v > MAX_CLIENTS_LIMIT) return -1;
    return static_cast<int>(v);
}

// One to four octal digits up to 0777, or -1.
long parse_mode(const char* text) {
    const size_t n = std::strlen(text);
    // An empty string must be refused by its length, since strspn would match it with 0 == 0. At
    // most four digits also keep strtol from overflowing.
    if (n == 0 || n > 4 || std::strspn(text, "01234567") != n) return -1;
    const long v = std::strtol(text, nullptr, 8);
    // Four digits can still exceed the range: "0660" gives 432 and passes, "1777" gives 1023,
    // above 511, and is refused.
    return v <= 0777 ? v : -1;
}

// A group's name or number, or -1.
long parse_group(const char* text) {
    // A leading digit settles that the text is a number: "3dusers" is refused at the 'd' and never
    // looked up as a name. A number is not checked against the group database.
    if (*text >= '0' && *text <= '9') {
        char* end = nullptr;
        errno = 0;
        const long v = std::strtol(text, &end, 10);
        return errno == 0 && *end == '\0' && v <= 0x7fffffffL ? v : -1;
    }
    const group* g = getgrnam(text);
    return g ? static_cast<long>(g->gr_gid) : -1;
}

struct value_option {
    const char* name;
    const char** slot;
};

}  // namespace

int parse_relay_options(int argc, char** argv, relay_options* out) {
    const char* max_clients = nullptr;
    const char* status_mode = nullptr;
    const char* status_group = nullptr;
    // Three slots lie in *out and are final once stored; the other three are locals, because their
    // text still has to be converted after the loop.
    const value_option with_value[] = {
        {"--socket", &out->socket_path}, {"--mic-fifo", &out->fifo_path},   {"--status", &out->status_arg},
        {"--status-mode", &status_mode}, {"--status-group", &status_group}, {"--max-clients", &max_clients},
    };
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        const value_option* taken = nullptr;
        const char* value = nullptr;
        for (const value_option& o : with_value) {
            const size_t n = std::strlen(o.name);
            // A matching prefix is not enough: "--status-mode=0660" also begins with "--status",
            // but the next character is '-', so the search goes on to the longer name.
            if (std::strncmp(a, o.name, n) != 0) continue;
            if (a[n] == '\0') {
                // The next argument, whatever it looks like: a path may start with "--".
                if (i + 1 >= argc) return mistake("%s needs a value", o.name);
                value = argv[++i];
            } else if (a[n] == '=') {
                value = a + n + 1;
            } else {
                continue;
            }
            taken = &o;
            break;
        }
        if (taken) {
            *taken->slot = value;
        } else if (std::strcmp(a, "--dump") == 0) {
            out->dump = true;
        } else if (std::strcmp(a, "--log") == 0) {
            out->verbose = true;
        } else if (std::strcmp(a, "-h") == 0 || std::strcmp(a, "--help") == 0) {
            fputs(USAGE, stdout);
            fputs(HELP, stdout);
            return EXIT_OK;
        } else if (std::strcmp(a, "-V") == 0 || std::strcmp(a, "--version") == 0) {
            fputs("velmora-relay " VELMORA_VERSION "\n", stdout);
            // A lone "-" is not taken for an option and ends up as an unexpected argument.
            return EXIT_OK;
        } else if (a[0] == '-' && a[1] != '\0') {
            return mistake("unknown option '%s'", a);
        } else {
            return mistake("unexpected argument '%s' (every value follows its option)", a);
        }
    }
    out->max_clients = DEFAULT_MAX_CLIENTS;
    if (max_clients && (out->max_clients = parse_max_clients(max_clients)) < 0)
        return mistake("--max-clients: must be a whole number from 1 to %ld, not '%s'", MAX_CLIENTS_LIMIT,
                       max_clients);
    if (status_mode) {
        const long mode = parse_mode(status_mode);
        if (mode < 0) return mistake("--status-mode: must be an octal mode from 0000 to 0777 (e.g. 0660), not '%s'", status_mode);
        out->status_mode = static_cast<unsigned>(mode);
    }
    // In status_gid -1 also stands for the relay's own group, so a refused group has to stop the
    // start here.
    if (status_group && (out->status_gid = parse_group(status_group)) < 0)
        return mistake("--status-group: no group '%s' (give a group's name or number)", status_group);
    if (out->status_arg && std::strcmp(out->status_arg, "none") == 0 && (status_mode || status_group))
        return mistake("--status-mode and --status-group need a status socket, not --status none");
    return KEEP_GOING;
}

}  // namespace relay
