// SPDX-License-Identifier: MIT
#include "top_options.h"

#include <cstdlib>
#include <sys/un.h>

namespace velmora::top {

namespace {

using velmora_tools::print_help;
using velmora_tools::print_version;

// Turns the command line into a TopOptions and holds the help text. Most options go into locals
// first; then conflicting ones are refused, the status path is resolved and the mode is chosen.
// status_path and mode are written only after the checks pass, while json is set as soon as it is
// met, so opts is complete only when kKeepGoing is returned.
const velmora_tools::ToolText kTool = {
    "velmora-top",
    "usage: velmora-top [--socket PATH | --status PATH] [-1] [--json] [--dump]\n",
    "Shows the clients of a running velmora-relay, read from its status socket:\n"
    "one row per client, refreshed every second, most underruns first.\n"
    "\n"
    "  --socket PATH   the relay's socket (default $XDG_RUNTIME_DIR/velmora-relay);\n"
    "                  its status socket is PATH.status\n"
    "  --status PATH   the status socket itself (the relay's --status)\n"
    "  -1              print one table and exit\n"
    "  --json          the relay's JSON Lines instead of the table (with -1 one\n"
    "                  clients reply, else a watch every second)\n"
    "  --dump          relay, clients and the relay's newest log lines as JSON\n"
    "                  Lines, then exit: a file to attach to a bug report\n"
    "  -h, --help      this text\n"
    "  -V, --version   the version of velmora-top\n"
    "\n"
    "Columns: SERIAL the connection (unique while the relay runs), ID the\n"
    "client's own number, PID its process, LAT_MS the estimated output latency\n"
    "(ring fill plus device buffer), FILL/TARGET ring frames queued and wanted,\n"
    "BUF device buffer frames, UNDER and UND/S ring underruns in total and per\n"
    "second, XRUNS and XR/S device xruns, REOPEN stream replacements, MIC\n"
    "whether it takes the microphone now, NAME the client's name. The first\n"
    "table's per-second figures are averages since each client connected.\n"
    "On a terminal the table is redrawn in place, and the key q quits;\n"
    "otherwise each refresh is printed below the last one, followed by an empty\n"
    "line.\n"
    "\n"
    "Exit codes: 0 done (or stopped by q, SIGINT or SIGTERM); 1 the relay went away\n"
    "while watching; 2 bad arguments; 4 the status socket cannot be reached.\n",
};

// Starting at 256 keeps these values clear of the characters that short options return, so both
// kinds can share one switch.
enum OptionId { kOptSocket = 256, kOptStatus, kOptJson, kOptDump, kOptHelp, kOptVersion };

const option kLongOptions[] = {
    {"socket", required_argument, nullptr, kOptSocket},
    {"status", required_argument, nullptr, kOptStatus},
    {"json", no_argument, nullptr, kOptJson},
    {"dump", no_argument, nullptr, kOptDump},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

// The user's text goes in as an argument and not as the format, so a % in it isn't taken as a
// conversion.
int usage_error(const char *what, const char *arg) { return velmora_tools::usage_error(kTool, "%s%s", what, arg); }

} // namespace

int parse_top_options(int argc, char **argv, TopOptions *opts) {
    std::string socket_path, status_path;
    bool once = false, dump = false;
    // getopt keeps its position in a global; parsing starts after the program name.
    optind = 1;
    // Silences getopt's own messages, as usage_error reports instead.
    opterr = 0;
    int c;
    // The leading colon makes getopt return ':' for a missing value and '?' for an unknown option,
    // so each gets its own message.
    while ((c = getopt_long(argc, argv, ":1hV", kLongOptions, nullptr)) != -1) {
        switch (c) {
        case '1': once = true; break;
        case 'h': return print_help(kTool);
        case 'V': return print_version(kTool);
        case kOptSocket: socket_path = optarg; break;
        case kOptStatus: status_path = optarg; break;
        case kOptJson: opts->json = true; break;
        case kOptDump: dump = true; break;
        case kOptHelp: return print_help(kTool);
        case kOptVersion: return print_version(kTool);
        // getopt has already moved past the option that lacks its value, hence the - 1.
        case ':': return usage_error("missing value for ", argv[optind - 1]);
        default: return usage_error("unknown option ", argv[optind - 1]);
        }
    }
    if (optind < argc) return usage_error("unexpected argument ", argv[optind]);
    // Emptiness stands for not given here, so an option with an empty value counts as absent.
    if (!socket_path.empty() && !status_path.empty()) return usage_error("--socket and --status both given", "");
    if (dump && (once || opts->json)) return usage_error("--dump goes alone", "");

    if (status_path.empty()) {
        if (socket_path.empty()) {
            const char *dir = std::getenv("XDG_RUNTIME_DIR");
            if (!dir) return usage_error("no socket path: XDG_RUNTIME_DIR is not set and no --socket given", "");
            socket_path = std::string(dir) + "/velmora-relay";
        }
        // With XDG_RUNTIME_DIR=/run/user/1000 and no path options, this gives
        // /run/user/1000/velmora-relay.status.
        status_path = socket_path + ".status";
    }
    // The same bound as in StatusConnection::open, checked here so that a long path is reported as
    // a bad argument and not as a failed connection.
    if (status_path.size() >= sizeof(sockaddr_un::sun_path))
        return usage_error("status socket path too long: ", status_path.c_str());
    opts->status_path = status_path;
    opts->mode = dump ? Mode::Dump : once ? Mode::Once : Mode::Live;
    return kKeepGoing;
}

} // namespace velmora::top
