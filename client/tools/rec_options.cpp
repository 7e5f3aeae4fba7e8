#include "rec_options.h"

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "cli_parse.h"
#include "latency_preset.h"
#include "velmora_version.h"

namespace velmora::rec {

namespace {

const char kUsageLine[] = "usage: velmora-rec [options] FILE.wav\n";

const char kHelp[] =
    "Records the microphone through velmora-relay into a WAV file (32-bit float,\n"
    "stereo): asks for the microphone in the hello, switches it on, reads the\n"
    "capture ring for the given time, switches it off.\n"
    "\n"
    "  --seconds S         length of the recording (default 5)\n"
    "  --rate HZ           sample rate of the file (default: the capture ring's rate\n"
    "                      when recording starts). When the ring's rate differs, or\n"
    "                      changes while recording (the relay replaced its capture\n"
    "                      stream), the frames are converted to the file's rate.\n"
    "  --silence-timeout-ms N  give up when no frame arrives for N ms (default 10000)\n"
    "  --socket PATH       relay socket (default $XDG_RUNTIME_DIR/velmora-relay)\n"
    "  --perf N            0 none, 2 power saving, other values low latency;\n"
    "                      the first client that opens the microphone sets its mode\n"
    "  --latency low|safe  low (default): low-latency performance mode, 8 ms of\n"
    "                      device buffer, adaptive latency and decay on; safe: the\n"
    "                      relay's defaults (performance mode none, no adaptation).\n"
    "                      --perf replaces what the preset says.\n"
    "  --id N              client number shown in the relay's log\n"
    "  --name NAME         client name (default velmora-rec, cut at 63 bytes)\n"
    "  --log               switch the relay's verbose log on\n"
    "  --quiet             no informational messages\n"
    "  --help              this text\n"
    "  --version           the version of velmora-rec\n"
    "\n"
    "SIGINT or SIGTERM ends the recording early; the file keeps what was recorded.\n"
    "\n"
    "Exit codes: 0 recorded; 1 the relay went away or sent no audio for too long;\n"
    "2 bad arguments; 3 the file cannot be written; 4 the relay cannot be reached or\n"
    "answered wrongly; 5 the relay refused; 6 the relay could not give the microphone.\n";

enum OptionId {
    kOptSeconds = 256, kOptRate, kOptSilenceTimeout, kOptSocket, kOptPerf, kOptId, kOptName, kOptLog,
    kOptQuiet, kOptLatency, kOptHelp, kOptVersion,
};

const option kLongOptions[] = {
    {"seconds", required_argument, nullptr, kOptSeconds},
    {"rate", required_argument, nullptr, kOptRate},
    {"silence-timeout-ms", required_argument, nullptr, kOptSilenceTimeout},
    {"socket", required_argument, nullptr, kOptSocket},
    {"perf", required_argument, nullptr, kOptPerf},
    {"id", required_argument, nullptr, kOptId},
    {"name", required_argument, nullptr, kOptName},
    {"log", no_argument, nullptr, kOptLog},
    {"quiet", no_argument, nullptr, kOptQuiet},
    {"latency", required_argument, nullptr, kOptLatency},
    {"help", no_argument, nullptr, kOptHelp},
    {"version", no_argument, nullptr, kOptVersion},
    {nullptr, 0, nullptr, 0},
};

[[gnu::format(printf, 1, 2)]] int usage_error(const char *fmt, ...) {
    std::fprintf(stderr, "velmora-rec: ");
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fprintf(stderr, "\n%sTry 'velmora-rec --help'.\n", kUsageLine);
    return kExitUsage;
}

using velmora_tools::parse_long;

} // namespace

int parse_rec_options(int argc, char **argv, RecOptions *opts) {
    velmora_client_options_init(&opts->client);
    opts->client.flags = VELMORA_FLAG_MIC;
    bool low_latency = true, perf_given = false;
    optind = 1;
    opterr = 0;
    int c;
    int index = -1;
    while ((c = getopt_long(argc, argv, "-:", kLongOptions, &index)) != -1) {
        const char *arg = optarg;
        long long n = 0;
        std::string name = index >= 0 ? std::string("--") + kLongOptions[index].name
                                      : std::string(optind - 1 < argc ? argv[optind - 1] : "?");
        index = -1;
        switch (c) {
        case 1:
            if (!opts->file.empty()) return usage_error("more than one output file: '%s'", arg);
            opts->file = arg;
            break;
        case kOptSeconds: {
            errno = 0;
            char *end = nullptr;
            double v = std::strtod(arg, &end);
            if (errno || end == arg || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 86400)
                return usage_error("--seconds: must be a number above 0 (at most a day), not '%s'", arg);
            opts->seconds = v;
            break;
        }
        case kOptRate:
            if (!parse_long(arg, 1000, 768000, &n)) return usage_error("--rate: must be 1000..768000 Hz, not '%s'", arg);
            opts->file_rate = static_cast<int32_t>(n);
            break;
        case kOptSilenceTimeout:
            if (!parse_long(arg, 1, INT32_MAX, &n))
                return usage_error("--silence-timeout-ms: must be 1 or more, not '%s'", arg);
            opts->silence_timeout_ms = static_cast<int32_t>(n);
            break;
        case kOptPerf:
        case kOptId:
            if (!parse_long(arg, INT32_MIN, INT32_MAX, &n))
                return usage_error("%s: not a valid number: '%s'", name.c_str(), arg);
            (c == kOptPerf ? opts->client.perf : opts->client.id) = static_cast<int32_t>(n);
            perf_given = perf_given || c == kOptPerf;
            break;
        case kOptLatency:
            if (!velmora_tools::parse_latency(arg, &low_latency))
                return usage_error("--latency: must be low or safe, not '%s'", arg);
            break;
        case kOptSocket: opts->socket_path = arg; break;
        case kOptName: opts->name = arg; break;
        case kOptLog: opts->client.log = 1; break;
        case kOptQuiet: opts->quiet = true; break;
        case kOptHelp:
            std::fputs(kUsageLine, stdout);
            std::fputs(kHelp, stdout);
            return kExitOk;
        case kOptVersion:
            std::fputs("velmora-rec " VELMORA_VERSION "\n", stdout);
            return kExitOk;
        case ':': return usage_error("%s needs a value", name.c_str());
        default: return usage_error("unknown option '%s'", name.c_str());
        }
    }
    if (opts->file.empty()) return usage_error("no output file given");
    velmora_tools::apply_latency_preset(low_latency, perf_given, false, &opts->client);

    opts->client.socket_path = opts->socket_path.empty() ? nullptr : opts->socket_path.c_str();
    opts->client.name = opts->name.c_str();
    return kKeepGoing;
}

} // namespace velmora::rec
