// SPDX-License-Identifier: MIT
// The settings a client's output stream is opened with: the client's own
// (from its hello) with the runtime overrides laid over them. output_open
// stores them in the record at each open, so the record always says what the
// stream in service was opened with; the supervisor compares that with what a
// reloaded settings file would give, and asks for a reopen only on a
// difference.
//
// Every one of them needs a new stream: perf_mode and mbf (the capacity) are
// builder settings, and ms/bf size the device buffer at the open, where the
// adaptive state is reset with it; the data callback owns the buffer size of
// a stream in service, so nobody else may set it in place.
#pragma once

#include <cstdint>

#include "clients/relay_client.h"
#include "core/runtime_settings.h"

namespace relay {

struct output_settings {
    int32_t perf_mode = 0;  // AAUDIO_PERFORMANCE_MODE_*
    int32_t ms = 0;         // wanted device buffer, ms
    int32_t bf = 0;         // wanted device buffer, frames (used when ms is 0)
    int32_t mbf = 0;        // capacity and growth cap, frames
    bool operator==(const output_settings&) const = default;
};

// What the record holds now: what its stream in service was opened with
// (or, before the first open, what the hello asked for).
/* any thread */
output_settings output_settings_of(const relay_client* c);

// `s` with the overrides laid over it. An unset override (-1) keeps the
// value of `s`, so a stream keeps what an earlier override gave it.
/* any thread */
output_settings output_settings_with(output_settings s, const runtime_settings_values& overrides);

// Stores `s` into the record (before an open).
/* client worker, reopen worker */
void output_settings_store(relay_client* c, const output_settings& s);

}  // namespace relay
