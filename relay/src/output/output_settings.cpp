// SPDX-License-Identifier: MIT
#include "output/output_settings.h"

#include "output/output_stream.h"

namespace relay {

// Each field is loaded on its own, so a copy taken during a store can mix old and new values.
output_settings output_settings_of(const relay_client* c) {
    output_settings s;
    s.perf_mode = c->perf_mode.load(std::memory_order_relaxed);
    s.ms = c->ms.load(std::memory_order_relaxed);
    s.bf = c->bf.load(std::memory_order_relaxed);
    s.mbf = c->mbf.load(std::memory_order_relaxed);
    return s;
}

output_settings output_settings_with(output_settings s, const runtime_settings_values& o) {
    // Zero counts as given: over ms 0 and bf 960 it must clear bf, or those 960 frames would still
    // size the buffer instead of the 12 ms default.
    if (o.ms >= 0) {
        s.ms = o.ms;
        s.bf = 0;
    }
    // Zero or less keeps the old capacity; 100 ms gives 4800 frames.
    if (o.maxms >= 1) s.mbf = ms_to_frames(o.maxms);
    if (o.perf == 0) s.perf_mode = AAUDIO_PERFORMANCE_MODE_NONE;
    if (o.perf == 1) s.perf_mode = AAUDIO_PERFORMANCE_MODE_LOW_LATENCY;
    if (o.perf == 2) s.perf_mode = AAUDIO_PERFORMANCE_MODE_POWER_SAVING;
    return s;
}

void output_settings_store(relay_client* c, const output_settings& s) {
    c->perf_mode.store(s.perf_mode, std::memory_order_relaxed);
    c->ms.store(s.ms, std::memory_order_relaxed);
    c->bf.store(s.bf, std::memory_order_relaxed);
    c->mbf.store(s.mbf, std::memory_order_relaxed);
}

}  // namespace relay
