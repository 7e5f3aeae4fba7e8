// SPDX-License-Identifier: MIT
#include "common_options.h"

#include <climits>
#include <cstdarg>
#include <cstdio>

#include "cli_parse.h"
#include "latency_preset.h"
#include "velmora_version.h"

namespace velmora_tools {

int usage_error(const ToolText &tool, const char *fmt, ...) {
    std::fprintf(stderr, "%s: ", tool.name);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    // usage_line brings its own newline, so the hint starts on a fresh line.
    std::fprintf(stderr, "\n%sTry '%s --help'.\n", tool.usage_line, tool.name);
    return kExitUsage;
}

int print_help(const ToolText &tool) {
    std::fputs(tool.usage_line, stdout);
    std::fputs(tool.help, stdout);
    return kExitOk;
}

int print_version(const ToolText &tool) {
    std::printf("%s " VELMORA_VERSION "\n", tool.name);
    return kExitOk;
}

namespace {

// Has no terminating entry, because parse_client_command_line appends this table to the tool's own
// and adds one zero entry after both.
const option kClientOptions[] = {
    {"socket", required_argument, nullptr, kOptSocket},
    {"perf", required_argument, nullptr, kOptPerf},
    {"latency", required_argument, nullptr, kOptLatency},
    {"id", required_argument, nullptr, kOptId},
    {"name", required_argument, nullptr, kOptName},
    {"log", no_argument, nullptr, kOptLog},
    {"quiet", no_argument, nullptr, kOptQuiet},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
};

// One of the client's options: kKeepGoing once taken, an exit code, or
// kNotMine.
int take_client_option(const ToolText &tool, int c, const char *arg, const char *typed, ClientCommandLine *cl,
                       velmora_client_options *client) {
    long long n = 0;
    switch (c) {
    case kOptSocket: cl->socket_path = arg; return kKeepGoing;
    case kOptPerf:
    case kOptId:
        // The bounds make the narrowing below lossless: 2147483647 passes, 2147483648 is a usage
        // error.
        if (!parse_long(arg, INT32_MIN, INT32_MAX, &n))
            return usage_error(tool, "%s: not a valid number: '%s'", typed, arg);
        (c == kOptPerf ? client->perf : client->id) = static_cast<int32_t>(n);
        // Only ever set, so a later --id does not clear what an earlier --perf recorded.
        cl->perf_given = cl->perf_given || c == kOptPerf;
        return kKeepGoing;
    case kOptLatency:
        if (!parse_latency(arg, &cl->low_latency))
            return usage_error(tool, "--latency: must be low or safe, not '%s'", arg);
        return kKeepGoing;
    case kOptName: cl->name = arg; return kKeepGoing;
    case kOptLog: client->log = 1; return kKeepGoing;
    case kOptQuiet: cl->quiet = true; return kKeepGoing;
    case 'h':
    case kOptHelp: return print_help(tool);
    case 'V':
    case kOptVersion: return print_version(tool);
    default: return kNotMine;
    }
}

} // namespace

int parse_client_command_line(const ToolText &tool, int argc, char **argv, std::span<const option> own_options,
                              const OwnOption &own, ClientCommandLine *cl, velmora_client_options *client,
                              const char *own_short) {
    std::vector<option> options(own_options.begin(), own_options.end());
    options.insert(options.end(), std::begin(kClientOptions), std::end(kClientOptions));
    options.push_back({nullptr, 0, nullptr, 0});
    // Set before the loop so that --name can replace it.
    cl->name = tool.name;
    // getopt keeps its position in globals; starting again at 1 allows a further parse in the same
    // process. opterr = 0 silences getopt's own messages, since usage_error prints ours.
    optind = 1;
    opterr = 0;
    int c;
    // '-' leading the optstring returns operands in order (as 1), so they
    // may stand anywhere among the options.
    const std::string short_options = std::string("-:hV") + own_short;
    int index = -1;
    while ((c = getopt_long(argc, argv, short_options.c_str(), options.data(), &index)) != -1) {
        // The option as typed, for messages.
        std::string typed;
        // A long option is named from the table, a short one from its letter. When --socket lacks
        // its value, optopt holds 256, which is no character, so the text comes from argv instead,
        // as it does for operands and unknown long options.
        if (index >= 0) typed = std::string("--") + options[index].name;
        else if (c > 1 && c < 128 && c != '?' && c != ':') typed = std::string("-") + static_cast<char>(c);
        else if ((c == '?' || c == ':') && optopt > 0 && optopt < 128) typed = std::string("-") + static_cast<char>(optopt);
        else typed = optind - 1 < argc ? argv[optind - 1] : "?";
        // getopt_long sets index only for long options. Without this reset, a short option after
        // --quiet would be reported as --quiet.
        index = -1;
        if (c == ':') return usage_error(tool, "%s needs a value", typed.c_str());
        if (c == '?') return usage_error(tool, "unknown option '%s'", typed.c_str());
        int rc = take_client_option(tool, c, optarg, typed.c_str(), cl, client);
        // The tool sees only what the client's options left over, operands included, so it cannot
        // take over -h or -V.
        if (rc == kNotMine) rc = own(c, optarg, typed.c_str());
        if (rc == kNotMine) return usage_error(tool, "unknown option '%s'", typed.c_str());
        // The first result other than kKeepGoing ends the parse: --help followed by a bad --perf
        // prints the help and returns 0, while the reverse order returns 2.
        if (rc != kKeepGoing) return rc;
    }
    return kKeepGoing;
}

void point_client_options(const ClientCommandLine &cl, velmora_client_options *client) {
    // Call this once parsing is done: the pointers refer to the strings' own buffers, and
    // assigning to cl's strings later can leave them dangling.
    client->socket_path = cl.socket_path.empty() ? nullptr : cl.socket_path.c_str();
    client->name = cl.name.c_str();
}

} // namespace velmora_tools
