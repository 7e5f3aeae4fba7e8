// SPDX-License-Identifier: MIT
#include "env_config.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace aaudio_host::detail {
namespace {

// A variable set to nothing counts as unset, so callers need only test for null and the parsers
// below never see an empty value.
const char* env(const char* name) {
    const char* v = std::getenv(name);
    return (v && *v) ? v : nullptr;
}

// Positive integer within [lo, hi]; 0 when the variable is unset or invalid.
int32_t positive_int(const char* name, long lo, long hi) {
    const char* v = env(name);
    if (!v) return 0;
    char* end = nullptr;
    // strtol reports overflow only through errno and never clears it, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    long n = std::strtol(v, &end, 10);
    // No digits at all leaves end at v, and trailing text as in "192x" leaves it short of the
    // terminator. The range is checked while n is still a long, before the narrowing cast below.
    if (errno != 0 || end == v || *end != '\0' || n < lo || n > hi) {
        std::fprintf(stderr, "aaudio-host: ignoring %s=%s (expected %ld..%ld)\n", name, v, lo, hi);
        return 0;
    }
    return static_cast<int32_t>(n);
}

// The setting is changed only once a value has passed its checks, so each rejected one reaches the
// message at the end and returns the default, silence.
CaptureSetting parse_capture(const char* v) {
    CaptureSetting setting;
    if (!v || std::strcmp(v, "silence") == 0) return setting;
    if (std::strncmp(v, "tone:", 5) == 0) {
        char* end = nullptr;
        double hz = std::strtod(v + 5, &end);
        // "tone:440" gives 440 Hz, while "tone:", "tone:440x" and "tone:-1" fall through to the
        // message.
        if (end != v + 5 && *end == '\0' && hz > 0) {
            setting.kind = CaptureSetting::Kind::tone;
            setting.tone_hz = hz;
            return setting;
        }
    } else if (std::strncmp(v, "wav:", 4) == 0 && v[4] != '\0') {
        setting.kind = CaptureSetting::Kind::wav;
        // The path is only copied here, so a missing file goes unnoticed at this point.
        setting.wav_path = v + 4;
        return setting;
    }
    std::fprintf(stderr,
                 "aaudio-host: ignoring AAUDIO_HOST_CAPTURE=%s (expected silence, tone:<hz> or "
                 "wav:<path>); capturing silence\n",
                 v);
    return setting;
}

aaudio_format_t parse_format(const char* name) {
    const char* v = env(name);
    if (!v) return AAUDIO_FORMAT_UNSPECIFIED;
    if (std::strcmp(v, "float") == 0) return AAUDIO_FORMAT_PCM_FLOAT;
    if (std::strcmp(v, "i16") == 0) return AAUDIO_FORMAT_PCM_I16;
    std::fprintf(stderr, "aaudio-host: ignoring %s=%s (expected float or i16)\n", name, v);
    return AAUDIO_FORMAT_UNSPECIFIED;
}

bool flag(const char* name) {
    const char* v = env(name);
    if (!v || std::strcmp(v, "0") == 0) return false;
    if (std::strcmp(v, "1") == 0) return true;
    std::fprintf(stderr, "aaudio-host: ignoring %s=%s (expected 0 or 1)\n", name, v);
    return false;
}

}  // namespace

HostEnv read_host_env() {
    HostEnv e;
    if (const char* d = env("AAUDIO_HOST_OUTPUT_DIR")) e.output_dir = d;
    e.presentation_log = flag("AAUDIO_HOST_PRESENTATION_LOG");
    e.capture = parse_capture(env("AAUDIO_HOST_CAPTURE"));
    // Zero means no usable value and must not replace the default burst of 192. The fields below
    // store the zero itself, which compute_grant() reads as "not set": a mixer burst of 0 becomes
    // 48000 / 50 = 960 frames at 48 kHz.
    if (int32_t b = positive_int("AAUDIO_HOST_BURST", 1, 1 << 16)) e.burst = b;
    e.mixer_burst = positive_int("AAUDIO_HOST_MIXER_BURST", 1, 1 << 16);
    e.capture_rate = positive_int("AAUDIO_HOST_CAPTURE_RATE", 8000, 768000);
    e.capture_channels = positive_int("AAUDIO_HOST_CAPTURE_CHANNELS", 1, 8);
    e.capture_format = parse_format("AAUDIO_HOST_CAPTURE_FORMAT");
    return e;
}

std::string control_socket_path() {
    const char* v = env("AAUDIO_HOST_CONTROL");
    return v ? std::string(v) : std::string();
}

}  // namespace aaudio_host::detail
