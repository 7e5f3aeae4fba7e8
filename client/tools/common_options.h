// SPDX-License-Identifier: MIT
// What the tools' command lines have in common: their name and texts, usage
// errors, --help and --version, and the relay client's options that
// velmora-play and velmora-rec both take (--socket, --perf, --latency, --id,
// --name, --log, --quiet), parsed by one getopt_long loop.
#pragma once

#include <getopt.h>

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "velmora/client.h"

namespace velmora_tools {

// Exit codes every tool gives the same meaning (each lists them in --help).
inline constexpr int kExitOk = 0;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoRelay = 4; // the relay (or its status socket) cannot be reached
inline constexpr int kExitRefused = 5; // the relay refused the hello

// What a parser returns when the tool goes on.
inline constexpr int kKeepGoing = -1;

struct ToolText {
    const char *name;       // "velmora-play": the start of every message
    const char *usage_line; // "usage: velmora-play ...\n"
    const char *help;       // the rest of --help
};

// "<name>: <message>", the usage line and "Try '<name> --help'." on
// standard error; returns kExitUsage.
[[gnu::format(printf, 2, 3)]] int usage_error(const ToolText &tool, const char *fmt, ...);
// --help: the usage line and the help on standard output; returns kExitOk.
int print_help(const ToolText &tool);
// --version: "<name> <version>" on standard output; returns kExitOk.
int print_version(const ToolText &tool);

// The relay client's options as given. name starts as the tool's name.
struct ClientCommandLine {
    std::string socket_path; // "" = the library's default
    std::string name;
    bool quiet = false;
    bool low_latency = true; // --latency low (the default) or safe
    bool perf_given = false;
};

// getopt_long ids of the client's options; a tool numbers its own from
// kFirstToolOption on.
enum ClientOptionId : int {
    kOptSocket = 256, kOptPerf, kOptLatency, kOptId, kOptName, kOptLog, kOptQuiet, kOptHelp, kOptVersion,
    kFirstToolOption,
};

// An own option's handler: (id, value or nullptr, the option as typed for
// messages) -> kKeepGoing, or the exit code to stop with.
using OwnOption = std::function<int(int c, const char *arg, const char *typed)>;
// What a handler returns for an id that is not its own.
inline constexpr int kNotMine = -2;

// Parses argv: the client's options into *cl and *client (-h and -V too),
// every other option and each operand (id 1, in its place among the options)
// to own. own_short lists a tool's own short options in getopt's form ("f:"),
// handed to own under their letter. A missing value or an option no one takes
// is a usage error. Returns kKeepGoing, or the exit code to stop with (after
// --help or --version, or an error).
int parse_client_command_line(const ToolText &tool, int argc, char **argv, std::span<const option> own_options,
                              const OwnOption &own, ClientCommandLine *cl, velmora_client_options *client,
                              const char *own_short = "");

// Points the options' socket path and name at cl's strings, which must
// outlive the options.
void point_client_options(const ClientCommandLine &cl, velmora_client_options *client);

} // namespace velmora_tools
