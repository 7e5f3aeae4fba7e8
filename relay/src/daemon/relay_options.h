// SPDX-License-Identifier: MIT
// velmora-relay's command line: what it asks for, and the texts a mistake,
// -h/--help and -V/--version print.
#pragma once

#include <string>

namespace relay {

// The exit codes every velmora tool gives the same meaning (docs/tools.md).
inline constexpr int EXIT_OK = 0;
inline constexpr int EXIT_FAILED = 1;       // the socket cannot be made or bound, another relay serves it
inline constexpr int EXIT_USAGE = 2;        // bad arguments, a path too long
inline constexpr int EXIT_FILE = 3;         // a file or directory the relay must write cannot be written
inline constexpr int EXIT_UNREACHABLE = 4;  // --dump: the status socket cannot be reached

struct relay_options {
    const char* socket_path = nullptr;  // null: $XDG_RUNTIME_DIR/velmora-relay
    const char* fifo_path = nullptr;
    const char* status_arg = nullptr;  // --status as given ("none" turns it off)
    unsigned status_mode = 0600;
    long status_gid = -1;  // --status-group as a number; -1: the relay's own group
    bool dump = false;
    bool verbose = false;
    int max_clients = 0;  // 0: the default
};

// Parses argv into *out. -1 to go on; otherwise the exit code to stop with,
// after --help or --version (on standard output) or a mistake ("velmora-relay:
// <what and why>", the usage and "Try 'velmora-relay --help'." on standard
// error).
/* main thread */
int parse_relay_options(int argc, char** argv, relay_options* out);

}  // namespace relay
