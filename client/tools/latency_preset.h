// SPDX-License-Identifier: MIT
// --latency of the command-line tools: which hello and fill goal a tool asks
// for when the command line does not say.
#pragma once

#include <cstring>

#include "velmora/client.h"

namespace velmora_tools {

// "low" or "safe"; false for anything else.
inline bool parse_latency(const char *text, bool *low) {
    if (std::strcmp(text, "low") == 0) *low = true;
    else if (std::strcmp(text, "safe") == 0) *low = false;
    else return false;
    return true;
}

// Fills what the command line left open from the preset: low is the
// library's recommended hello, safe a hello that asks for nothing (the
// relay's own defaults) with the ring kept at the relay's target. Options
// given on the command line win whatever their order: an explicit
// --perf, a device buffer (--ms or --bf), and flags, which are only added.
inline void apply_latency_preset(bool low, bool perf_given, bool buffer_given, velmora_client_options *o) {
    velmora_client_options preset;
    if (low) velmora_client_options_recommended(&preset);
    else velmora_client_options_init(&preset);
    if (!perf_given) o->perf = preset.perf;
    if (!buffer_given) {
        o->ms = preset.ms;
        o->bf = preset.bf;
    }
    o->flags |= preset.flags;
    o->fill_goal = preset.fill_goal;
}

} // namespace velmora_tools
