// SPDX-License-Identifier: MIT
#include "play_options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "cli_parse.h"
#include "latency_preset.h"

namespace velmora::play {

namespace {

using namespace velmora_tools;

// The help repeats values that the code sets elsewhere: the ranges checked in take_play_option,
// the tone's 0.5 level and 3 seconds set in parse_play_options, and the exit codes. A change to
// one of them has to be made in both places.
const ToolText kTool = {
    "velmora-play",
    "usage: velmora-play [options] (--tone | FILE... | - | --raw)\n",
    "Plays audio through velmora-relay: a tone, audio files, or raw frames\n"
    "from standard input.\n"
    "\n"
    "Source (one kind):\n"
    "  --tone              a sine tone (see --freq, --level, --seconds)\n"
    "  FILE...             audio files libsndfile reads (WAV, FLAC, Ogg, AIFF, ...,\n"
    "                      any sample format), played one after another without a\n"
    "                      gap; other rates are converted to 48000 Hz, mono is played\n"
    "                      on both channels. Files with more than two channels are\n"
    "                      refused (no downmix).\n"
    "  -, --raw            raw interleaved frames from stdin (see -f, -r, -c)\n"
    "\n"
    "Raw input (like aplay):\n"
    "  -f, --format F      S16_LE, S24_LE (24 bits in 4 bytes), S24_3LE, S32_LE or\n"
    "                      FLOAT_LE (default FLOAT_LE)\n"
    "  -r, --rate HZ       sample rate, 1000..768000 (default 48000; others are\n"
    "                      converted to 48000 Hz)\n"
    "  -c, --channels N    1 (played on both channels) or 2 (default 2)\n"
    "\n"
    "Level and length:\n"
    "  --level L           gain of every source: linear 0..1, a percentage like 50%,\n"
    "                      or dBFS like -6dB (default: 0.5 for the tone, 1 for files\n"
    "                      and raw input, which are then played unchanged)\n"
    "  --volume V          the same as --level (the last one given counts)\n"
    "  --freq HZ           tone frequency (default 440)\n"
    "  --seconds S         play at most S seconds (tone default 3)\n"
    "\n"
    "Latency:\n"
    "  --latency low|safe  low (default): low-latency performance mode, 8 ms of\n"
    "                      device buffer (whole bursts), adaptive latency and decay\n"
    "                      on, and one burst kept in the ring, raised with the\n"
    "                      relay's target when the relay raises it after underruns\n"
    "                      of this writer. safe: the\n"
    "                      relay's defaults (performance mode none, 12 ms of device\n"
    "                      buffer, no adaptation) and the ring kept at the relay's\n"
    "                      target (at least two bursts). The options below replace\n"
    "                      what the preset says, whatever their order.\n"
    "\n"
    "Hello fields:\n"
    "  --socket PATH       relay socket (default $XDG_RUNTIME_DIR/velmora-relay)\n"
    "  --ms N              wanted device buffer, ms (80 or more: power saving mode)\n"
    "  --maxms N           largest device buffer, ms\n"
    "  --bf N              wanted device buffer, frames (when --ms is not given)\n"
    "  --mbf N             largest device buffer, frames (when --maxms is not given)\n"
    "  --perf N            0 none, 2 power saving, other values low latency\n"
    "  --exclusive         exclusive sharing mode\n"
    "  --adaptive          adaptive latency\n"
    "  --decay             device-buffer decay\n"
    "  --watchdog          stall watchdog\n"
    "  --mic               ask for the microphone too (its frames are not read)\n"
    "  --stall-ms N        watchdog stall threshold, ms\n"
    "  --decay-quiet-ms N  quiet time before a decay step, ms\n"
    "  --decay-window-ms N window after a decay step, ms\n"
    "  --backoff-max N     cap of the decay backoff multiplier\n"
    "  --id N              client number shown in the relay's log\n"
    "  --name NAME         client name (default velmora-play, cut at 63 bytes)\n"
    "  --log               switch the relay's verbose log on\n"
    "  --settings PATH     runtime settings file for the relay\n"
    "\n"
    "Output:\n"
    "  --stats             show the live ring statistics line even when stderr is\n"
    "                      not a terminal\n"
    "  --quiet             no statistics line, no informational messages\n"
    "  --stats-csv FILE    write time_s,target_fill,device_buffer,burst,underruns,fill\n"
    "                      about every 10 ms while playing\n"
    "  --jitter-ms N       about once a second, make one write a random 0..N ms late\n"
    "                      (a producer that misses deadlines; to watch the adaptive\n"
    "                      latency at work)\n"
    "  -h, --help          this text\n"
    "  -V, --version       the version of velmora-play\n"
    "\n"
    "The ring is kept filled to the fill goal of --latency.\n"
    "SIGINT or SIGTERM stops reading the source; what is queued is played out.\n"
    "\n"
    "Exit codes: 0 played; 1 the relay went away while playing; 2 bad arguments;\n"
    "3 the input cannot be read or played (or the CSV file not written);\n"
    "4 the relay cannot be reached or answered wrongly; 5 the relay refused.\n",
};

// A new option needs a code here, a row in kPlayOptions, a case in take_play_option and a line in
// the help. --format, --rate and --channels have no code here: their rows use the letters f, r and
// c, so the short and long spellings reach the same case.
enum OptionId {
    kOptTone = kFirstToolOption, kOptFreq, kOptLevel, kOptSeconds, kOptRaw,
    kOptMs, kOptMaxms, kOptBf, kOptMbf,
    kOptExclusive, kOptAdaptive, kOptDecay, kOptWatchdog, kOptMic,
    kOptStallMs, kOptDecayQuietMs, kOptDecayWindowMs, kOptBackoffMax, kOptSettings,
    kOptStats, kOptStatsCsv, kOptJitterMs, kOptVolume,
};

// The options of velmora-play beside the client's.
const option kPlayOptions[] = {
    {"tone", no_argument, nullptr, kOptTone},
    {"freq", required_argument, nullptr, kOptFreq},
    {"level", required_argument, nullptr, kOptLevel},
    {"volume", required_argument, nullptr, kOptVolume},
    {"format", required_argument, nullptr, 'f'},
    {"rate", required_argument, nullptr, 'r'},
    {"channels", required_argument, nullptr, 'c'},
    {"seconds", required_argument, nullptr, kOptSeconds},
    {"raw", no_argument, nullptr, kOptRaw},
    {"ms", required_argument, nullptr, kOptMs},
    {"maxms", required_argument, nullptr, kOptMaxms},
    {"bf", required_argument, nullptr, kOptBf},
    {"mbf", required_argument, nullptr, kOptMbf},
    {"exclusive", no_argument, nullptr, kOptExclusive},
    {"adaptive", no_argument, nullptr, kOptAdaptive},
    {"decay", no_argument, nullptr, kOptDecay},
    {"watchdog", no_argument, nullptr, kOptWatchdog},
    {"mic", no_argument, nullptr, kOptMic},
    {"stall-ms", required_argument, nullptr, kOptStallMs},
    {"decay-quiet-ms", required_argument, nullptr, kOptDecayQuietMs},
    {"decay-window-ms", required_argument, nullptr, kOptDecayWindowMs},
    {"backoff-max", required_argument, nullptr, kOptBackoffMax},
    {"settings", required_argument, nullptr, kOptSettings},
    {"stats", no_argument, nullptr, kOptStats},
    {"stats-csv", required_argument, nullptr, kOptStatsCsv},
    {"jitter-ms", required_argument, nullptr, kOptJitterMs},
};

// Reads a number from the start of text and leaves what follows to the caller through *rest:
// "-6dB" gives -6 and "dB". A caller that wants a bare number must check that *rest is at its end.
// On failure neither output is written.
bool parse_double(const char *text, double *out, const char **rest) {
    // strtod sets errno on a range error but does not clear it on success, so an old value would
    // make a good number fail.
    errno = 0;
    char *end = nullptr;
    double v = std::strtod(text, &end);
    // end == text means that no number was found. The isfinite test is needed because strtod also
    // accepts "inf" and "nan", and a NaN would slip through range checks written as v < 0 || v >
    // 1.
    if (errno || end == text || !std::isfinite(v)) return false;
    *out = v;
    *rest = end;
    return true;
}

// Turns the three spellings of a level into one linear gain from 0 to 1. A successful result is
// never below 0, which parse_play_options relies on: it takes a negative level as not given.
bool parse_level(const char *text, double *out) {
    double v;
    const char *rest;
    if (!parse_double(text, &v, &rest)) return false;
    if (strcasecmp(rest, "db") == 0) {
        // 0 dB is full level, so anything above it would amplify. For "-6dB" the result is 10 to
        // the power -0.3, about 0.5.
        if (v > 0) return false;
        *out = std::pow(10.0, v / 20.0);
        return true;
    }
    if (std::strcmp(rest, "%") == 0) {
        // The range is checked in percent, before the division: "50%" becomes 0.5 and "150%" is
        // refused.
        if (v < 0 || v > 100) return false;
        *out = v / 100.0;
        return true;
    }
    // A bare number must be linear, so "50" without the percent sign is refused rather than taken
    // as a percentage. Any other text after the number is refused too.
    if (*rest != '\0' || v < 0 || v > 1) return false;
    *out = v;
    return true;
}

// Records the kind of source and refuses a second, different kind, leaving the first in place. The
// same kind may come again: that is what allows several FILE operands, and "-" together with
// --raw.
bool set_source(PlayOptions *opts, SourceKind kind) {
    if (opts->source != SourceKind::None && opts->source != kind) return false;
    opts->source = kind;
    return true;
}

bool parse_raw_sample(const char *text, RawSample *out) {
    // Names are compared without regard to case. FLOAT32_LE is a second name for FLOAT_LE, so both
    // give the same sample format.
    static const struct {
        const char *name;
        RawSample sample;
    } kNames[] = {
        {"S16_LE", RawSample::S16_LE}, {"S24_LE", RawSample::S24_LE},     {"S24_3LE", RawSample::S24_3LE},
        {"S32_LE", RawSample::S32_LE}, {"FLOAT_LE", RawSample::FLOAT_LE}, {"FLOAT32_LE", RawSample::FLOAT_LE},
    };
    for (const auto &n : kNames) {
        if (strcasecmp(text, n.name) == 0) {
            *out = n.sample;
            return true;
        }
    }
    return false;
}

// One option of velmora-play's own, or an operand (c == 1).
int take_play_option(int c, const char *arg, const char *typed, PlayOptions *opts, bool *buffer_given) {
    // Shared by the two helpers below and by the cases that check a range of their own. It is wide
    // enough for both the int32_t and the uint32_t limits, so the casts after a successful
    // parse_long lose nothing.
    long long n = 0;
    // Checks only that the number fits the field, so negative values pass here. The field keeps
    // its old value when the text is refused.
    auto int_option = [&](int32_t *field) {
        if (!parse_long(arg, INT32_MIN, INT32_MAX, &n)) return false;
        *field = static_cast<int32_t>(n);
        return true;
    };
    // The same for unsigned fields: negative numbers are refused instead of wrapping to huge ones.
    auto uint_option = [&](uint32_t *field) {
        if (!parse_long(arg, 0, UINT32_MAX, &n)) return false;
        *field = static_cast<uint32_t>(n);
        return true;
    };
    bool ok = true;
    switch (c) {
    case 1:
        // A lone "-" selects standard input. Any other operand is a file and is added in
        // command-line order, which is also the playing order.
        if (std::strcmp(arg, "-") == 0) {
            ok = set_source(opts, SourceKind::Raw);
        } else {
            ok = set_source(opts, SourceKind::File);
            opts->files.push_back(arg);
        }
        if (!ok) return usage_error(kTool, "more than one source: '%s'", arg);
        return kKeepGoing;
    case kOptTone:
    case kOptRaw:
        if (!set_source(opts, c == kOptTone ? SourceKind::Tone : SourceKind::Raw))
            return usage_error(kTool, "more than one source: %s", typed);
        return kKeepGoing;
    case kOptFreq: {
        const char *rest;
        // Half the sample rate is the highest frequency that samples at that rate can represent,
        // and the limit itself is excluded. The check of *rest refuses a unit, so "440Hz" is an
        // error.
        ok = parse_double(arg, &opts->freq_hz, &rest) && *rest == '\0' && opts->freq_hz > 0 &&
             opts->freq_hz < VELMORA_SAMPLE_RATE / 2;
        if (!ok) return usage_error(kTool, "--freq: frequency must be above 0 and below 24000 Hz, not '%s'", arg);
        return kKeepGoing;
    }
    case kOptLevel:
    case kOptVolume:
        // Both options write the same field, which is why the last one counts. typed puts the
        // spelling the user chose into the message.
        if (!parse_level(arg, &opts->level))
            return usage_error(kTool, "%s: must be 0..1, 0..100%% or dBFS at most 0 (like -6dB), not '%s'", typed,
                               arg);
        return kKeepGoing;
    case 'f':
        // Set even if the value equals the default, because parse_play_options has to know that
        // the option was given, not what it said: "-f FLOAT_LE a.wav" is refused as well. The
        // cases for rate and channels do the same.
        opts->raw_format_given = true;
        if (!parse_raw_sample(arg, &opts->raw.sample))
            return usage_error(kTool, "%s: must be S16_LE, S24_LE, S24_3LE, S32_LE or FLOAT_LE, not '%s'", typed,
                               arg);
        return kKeepGoing;
    case 'r':
        opts->raw_format_given = true;
        if (!parse_long(arg, 1000, 768000, &n))
            return usage_error(kTool, "%s: must be 1000..768000 Hz, not '%s'", typed, arg);
        opts->raw.rate = static_cast<int32_t>(n);
        return kKeepGoing;
    case 'c':
        opts->raw_format_given = true;
        if (!parse_long(arg, 1, 2, &n)) return usage_error(kTool, "%s: must be 1 or 2, not '%s'", typed, arg);
        opts->raw.channels = static_cast<int32_t>(n);
        return kKeepGoing;
    case kOptSeconds: {
        const char *rest;
        // Zero is refused here, since make_source would take it as no limit and play everything.
        ok = parse_double(arg, &opts->seconds, &rest) && *rest == '\0' && opts->seconds > 0;
        if (!ok) return usage_error(kTool, "--seconds: must be a number above 0, not '%s'", arg);
        return kKeepGoing;
    }
    // Either --ms or --bf marks the buffer as given, and apply_latency_preset then leaves both
    // fields alone. Without the mark, "--bf 480" would be overwritten by the preset. --maxms and
    // --mbf need no mark because the preset does not touch them.
    case kOptMs: ok = int_option(&opts->client.ms); *buffer_given = true; break;
    case kOptMaxms: ok = int_option(&opts->client.maxms); break;
    case kOptBf: ok = int_option(&opts->client.bf); *buffer_given = true; break;
    case kOptMbf: ok = int_option(&opts->client.mbf); break;
    case kOptStallMs: ok = uint_option(&opts->client.stall_ms); break;
    case kOptDecayQuietMs: ok = uint_option(&opts->client.decay_quiet_ms); break;
    case kOptDecayWindowMs: ok = uint_option(&opts->client.decay_window_ms); break;
    case kOptBackoffMax: ok = uint_option(&opts->client.backoff_max); break;
    // The flag options only add bits, and so does the preset later. A flag that the preset brings
    // therefore cannot be switched off from here; only the other --latency choice leaves it out.
    case kOptExclusive: opts->client.flags |= VELMORA_FLAG_EXCLUSIVE; break;
    case kOptAdaptive: opts->client.flags |= VELMORA_FLAG_ADAPTIVE; break;
    case kOptDecay: opts->client.flags |= VELMORA_FLAG_DECAY; break;
    case kOptWatchdog: opts->client.flags |= VELMORA_FLAG_WATCHDOG; break;
    case kOptMic: opts->client.flags |= VELMORA_FLAG_MIC; break;
    case kOptSettings:
        // The limit counts bytes, not characters, and a path of exactly 255 bytes still passes.
        if (std::strlen(arg) > 255) return usage_error(kTool, "--settings: path longer than 255 bytes: %s", arg);
        opts->settings_path = arg;
        break;
    case kOptStats: opts->force_stats = true; break;
    case kOptStatsCsv: opts->stats_csv = arg; break;
    case kOptJitterMs:
        // The upper bound also keeps the conversion to microseconds in WriteJitter within 32 bits:
        // 10000 ms become 10000000.
        if (!parse_long(arg, 0, 10000, &n)) return usage_error(kTool, "--jitter-ms: must be 0..10000, not '%s'", arg);
        opts->jitter_ms = static_cast<uint32_t>(n);
        break;
    default: return kNotMine;
    }
    // Only the cases that use int_option or uint_option can arrive here with ok false; the others
    // return their own message. One text therefore serves every plain number.
    if (!ok) return usage_error(kTool, "%s: not a valid number: '%s'", typed, arg ? arg : "");
    return kKeepGoing;
}

} // namespace

// Works in a fixed order: library defaults, command line, checks across options, defaults that
// depend on the source, preset, and last the pointers into *opts. Anything other than kKeepGoing
// is returned at once, and main uses it as the exit code.
int parse_play_options(int argc, char **argv, PlayOptions *opts) {
    velmora_client_options_init(&opts->client);
    bool buffer_given = false;
    auto own = [&](int c, const char *arg, const char *typed) {
        return take_play_option(c, arg, typed, opts, &buffer_given);
    };
    // The short options f, r and c each take an argument, as their long rows in kPlayOptions do;
    // the two have to agree.
    int rc = parse_client_command_line(kTool, argc, argv, kPlayOptions, own, &opts->common, &opts->client, "f:r:c:");
    if (rc != kKeepGoing) return rc;
    if (opts->source == SourceKind::None)
        return usage_error(kTool, "nothing to play: give --tone, a FILE, or '-' / --raw for standard input");
    // Checked only now because the options may come before the source: in "-r 44100 -" the source
    // is not yet known when the rate is read.
    if (opts->raw_format_given && opts->source != SourceKind::Raw)
        return usage_error(kTool, "--format, --rate and --channels describe raw input ('-' or --raw) only");
    // A value below 0 stands for not given. The tone has no end of its own to wait for, so it gets
    // 3 seconds; files and raw input keep the negative value, which make_source treats as no
    // limit.
    if (opts->source == SourceKind::Tone && opts->seconds < 0) opts->seconds = 3.0;
    // The test is for below 0, not for 0, so an explicit "--level 0" stays silent instead of
    // getting the default.
    if (opts->level < 0) opts->level = opts->source == SourceKind::Tone ? 0.5 : 1.0;
    // Has to follow the parsing, since perf_given and buffer_given are final only when the whole
    // command line has been read.
    apply_latency_preset(opts->common.low_latency, opts->common.perf_given, buffer_given, &opts->client);

    point_client_options(opts->common, &opts->client);
    // The client options borrow the string's buffer, so *opts has to stay alive, unmoved and with
    // settings_path unchanged until the connect is done. A copy of *opts would still point into
    // the first object.
    opts->client.settings_path = opts->settings_path.empty() ? nullptr : opts->settings_path.c_str();
    return kKeepGoing;
}

} // namespace velmora::play
