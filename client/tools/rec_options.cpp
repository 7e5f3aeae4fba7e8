// SPDX-License-Identifier: MIT
#include "rec_options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "cli_parse.h"
#include "latency_preset.h"

namespace velmora::rec {

namespace {

using namespace velmora_tools;

// Holds velmora-rec's command line: the help text, the long options it adds to the shared client
// ones, and the checks that need more than one option. parse_rec_options() sets defaults and
// passes argv to the shared parser, with take_rec_option() as the callback for this tool's own
// options. The file type, the FLAC restriction and the latency preset are settled only after the
// whole line is parsed, so option order does not matter to them. The help text repeats defaults
// and limits kept in RecOptions and take_rec_option(); they have to change together.
const ToolText kTool = {
    "velmora-rec",
    "usage: velmora-rec [options] FILE\n",
    "Records the microphone through velmora-relay into a stereo WAV or FLAC file:\n"
    "asks for the microphone in the hello, switches it on, reads the capture ring\n"
    "for the given time, switches it off.\n"
    "\n"
    "  --format s16|s24|float  samples of the file (default s16, as arecord);\n"
    "                      FLAC takes s16 or s24\n"
    "  --file-type wav|flac  the container (default: FLAC for a FILE ending in\n"
    "                      .flac, WAV otherwise)\n"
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
    "  -h, --help          this text\n"
    "  -V, --version       the version of velmora-rec\n"
    "\n"
    "SIGINT or SIGTERM ends the recording early; the file keeps what was recorded.\n"
    "\n"
    "Exit codes: 0 recorded; 1 the relay went away or sent no audio for too long;\n"
    "2 bad arguments; 3 the file cannot be written; 4 the relay cannot be reached or\n"
    "answered wrongly; 5 the relay refused; 6 the relay could not give the microphone.\n",
};

// These values arrive as c in take_rec_option(). A new option needs an entry here, a row in
// kRecOptions and a case in that switch.
enum OptionId { kOptSeconds = kFirstToolOption, kOptRate, kOptSilenceTimeout, kOptFormat, kOptFileType };

// The options of velmora-rec beside the client's.
const option kRecOptions[] = {
    {"seconds", required_argument, nullptr, kOptSeconds},
    {"rate", required_argument, nullptr, kOptRate},
    {"silence-timeout-ms", required_argument, nullptr, kOptSilenceTimeout},
    {"format", required_argument, nullptr, kOptFormat},
    {"file-type", required_argument, nullptr, kOptFileType},
};

// One option of velmora-rec's own, or the operand (c == 1).
int take_rec_option(int c, const char *arg, RecOptions *opts) {
    // The ranges passed to parse_long() lie within int32_t, so the narrowing casts below lose
    // nothing.
    long long n = 0;
    switch (c) {
    case 1:
        // An empty string stands for "no file yet", here and in parse_rec_options(), so an operand
        // of "" is treated as missing.
        if (!opts->file.empty()) return usage_error(kTool, "more than one output file: '%s'", arg);
        opts->file = arg;
        return kKeepGoing;
    case kOptSeconds: {
        // strtod() sets errno on overflow but does not clear it on success; a stale value would
        // make a good number fail.
        errno = 0;
        char *end = nullptr;
        double v = std::strtod(arg, &end);
        // end == arg catches text without a number, *end trailing text such as the s of "5s".
        // strtod() also accepts "inf" and "nan", and a NaN would pass both range comparisons,
        // since each is false for it.
        if (errno || end == arg || *end != '\0' || !std::isfinite(v) || v <= 0 || v > 86400)
            return usage_error(kTool, "--seconds: must be a number above 0 (at most a day), not '%s'", arg);
        opts->seconds = v;
        return kKeepGoing;
    }
    case kOptRate:
        if (!parse_long(arg, 1000, 768000, &n))
            return usage_error(kTool, "--rate: must be 1000..768000 Hz, not '%s'", arg);
        opts->file_rate = static_cast<int32_t>(n);
        return kKeepGoing;
    case kOptFormat:
        if (!parse_sample_format(arg, &opts->format.sample))
            return usage_error(kTool, "--format: must be s16, s24 or float, not '%s'", arg);
        return kKeepGoing;
    case kOptFileType:
        if (!parse_file_type(arg, &opts->format.type))
            return usage_error(kTool, "--file-type: must be wav or flac, not '%s'", arg);
        // Wav is also the default, so the type alone cannot show that it was asked for. With this
        // set, --file-type wav and the name take.flac give a WAV file.
        opts->file_type_given = true;
        return kKeepGoing;
    case kOptSilenceTimeout:
        if (!parse_long(arg, 1, INT32_MAX, &n))
            return usage_error(kTool, "--silence-timeout-ms: must be 1 or more, not '%s'", arg);
        opts->silence_timeout_ms = static_cast<int32_t>(n);
        return kKeepGoing;
    default: return kNotMine;
    }
}

} // namespace

int parse_rec_options(int argc, char **argv, RecOptions *opts) {
    velmora_client_options_init(&opts->client);
    // Assigned, not or-ed in: it replaces the flags left by the init call, and has to come before
    // parsing so that it cannot wipe out flags set there.
    opts->client.flags = VELMORA_FLAG_MIC;
    auto own = [&](int c, const char *arg, const char *) { return take_rec_option(c, arg, opts); };
    int rc = parse_client_command_line(kTool, argc, argv, kRecOptions, own, &opts->common, &opts->client);
    // --help ends here as well, before the check for a missing file could turn it into a usage
    // error.
    if (rc != kKeepGoing) return rc;
    if (opts->file.empty()) return usage_error(kTool, "no output file given");
    if (!opts->file_type_given) opts->format.type = file_type_for_name(opts->file);
    // Tests the settled type, so --format float with a name ending in .flac is caught without
    // --file-type too. RecFile::open() refuses the same pair, but main() gets there only after
    // connecting to the relay.
    if (opts->format.type == FileType::Flac && opts->format.sample == SampleFormat::Float)
        return usage_error(kTool, "FLAC has no float samples: --format s16 or s24");
    // Whether --perf was given is known only now; it is passed along so that an explicit mode can
    // win over the preset.
    apply_latency_preset(opts->common.low_latency, opts->common.perf_given, false, &opts->client);

    // From here on client points at strings owned by opts->common. Keep opts in place while client
    // is in use: in a copy, client would still point into the original.
    point_client_options(opts->common, &opts->client);
    return kKeepGoing;
}

} // namespace velmora::rec
