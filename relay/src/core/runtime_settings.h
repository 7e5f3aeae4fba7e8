// SPDX-License-Identifier: MIT
// The runtime settings file: lines KEY=VALUE with the keys MS (device buffer,
// ms), MAXMS (buffer capacity and growth cap, ms) and PERF (0 none, 1 low
// latency, 2 power saving). Its values override what clients asked for, each
// time a stream is opened.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace relay {

// -1 = unset. Written only by runtime_settings_load; read by output_open and
// the supervisor's reload line. Each word is read and written whole.
struct runtime_overrides_t {
    std::atomic<int32_t> ms{-1};
    std::atomic<int32_t> maxms{-1};
    std::atomic<int32_t> perf{-1};
};
extern runtime_overrides_t runtime_overrides;

// Plain values parsed from one file.
struct runtime_settings_values {
    int32_t ms = -1;
    int32_t maxms = -1;
    int32_t perf = -1;
    bool operator==(const runtime_settings_values&) const = default;
};

// The three overrides as they are now, each word read on its own.
/* any thread */
runtime_settings_values runtime_overrides_now();

// Parses the file's bytes exactly as a line reader with a 128-byte buffer
// would: at most 127 characters make a line, the rest of a longer line is a
// line of its own. Keys are compared exactly; values are read like atoi,
// saturating instead of overflowing.
/* any thread */
runtime_settings_values runtime_settings_parse(const char* data, size_t len);

// atoi without undefined behaviour: leading white space, optional sign, digits;
// values beyond int32 saturate.
/* any thread */
int32_t settings_atoi(const char* s);

// The settings path, set at most once (by the first hello that names one).
// Readers see either no path or the complete one.
/* client worker */
bool runtime_settings_path_set(const char* path, size_t max_len);  // true for the one caller that set it
/* any thread */
const char* runtime_settings_path();  // nullptr while none is set

// Reads the file at runtime_settings_path() into runtime_overrides. A missing
// path, a file that cannot be opened or is not a regular file changes nothing.
// At most RUNTIME_SETTINGS_MAX_BYTES are read.
inline constexpr size_t RUNTIME_SETTINGS_MAX_BYTES = 64 * 1024;
/* client worker, supervisor */
void runtime_settings_load();

// Tests only: forget the path and unset the overrides.
/* tests only */
void runtime_settings_reset_for_test();

}  // namespace relay
