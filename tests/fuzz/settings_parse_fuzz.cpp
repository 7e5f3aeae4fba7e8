// SPDX-License-Identifier: MIT
// libFuzzer target: the runtime settings file parser.
//
// Besides the sanitizers, two oracles: the parse must agree with reading the
// same bytes through stdio's fgets into a 128-byte buffer (the line reader the
// parser stands in for), and the values must stay in the ranges the stream
// set-up relies on (MS and MAXMS positive or unset, PERF 0..2 or unset).
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/runtime_settings.h"

namespace {

// Saturating atoi written differently from the relay's: strtoll clamps at
// LLONG_MIN/LLONG_MAX, which lie beyond int32 on both sides.
int32_t reference_atoi(const char* s) {
    long long v = std::strtoll(s, nullptr, 10);
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

relay::runtime_settings_values reference_parse(const uint8_t* data, size_t len) {
    relay::runtime_settings_values v;
    if (len == 0) return v;
    FILE* f = fmemopen(const_cast<uint8_t*>(data), len, "r");
    if (!f) abort();
    char line[128];
    while (std::fgets(line, sizeof line, f)) {
        char* eq = std::strchr(line, '=');
        if (!eq) continue;
        *eq = '\0';
        const int32_t value = reference_atoi(eq + 1);
        if (std::strcmp(line, "MS") == 0) v.ms = value > 0 ? value : -1;
        else if (std::strcmp(line, "MAXMS") == 0) v.maxms = value > 0 ? value : -1;
        else if (std::strcmp(line, "PERF") == 0) v.perf = (value >= 0 && value <= 2) ? value : -1;
    }
    std::fclose(f);
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The relay reads at most this much of the file.
    if (size > relay::RUNTIME_SETTINGS_MAX_BYTES) return -1;
    const relay::runtime_settings_values got = relay::runtime_settings_parse(reinterpret_cast<const char*>(data), size);
    if (got.ms != -1 && got.ms <= 0) abort();
    if (got.maxms != -1 && got.maxms <= 0) abort();
    if (got.perf < -1 || got.perf > 2) abort();

    const relay::runtime_settings_values want = reference_parse(data, size);
    if (got.ms != want.ms || got.maxms != want.maxms || got.perf != want.perf) {
        std::fprintf(stderr, "parse: MS %d/%d MAXMS %d/%d PERF %d/%d (relay/fgets)\n", got.ms, want.ms, got.maxms,
                     want.maxms, got.perf, want.perf);
        abort();
    }
    return 0;
}
