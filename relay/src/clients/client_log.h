// SPDX-License-Identifier: MIT
// Lines about one client, logged by its worker thread, with repeats collapsed:
// one client must not be able to fill the log (and keep a core busy writing
// it) by sending the same thing over and over. A line identical to the
// client's previous one is counted instead of logged; the count comes out as
// "<line> … repeated N times" when a different line follows, when the client
// goes, and at most once a second while the repeats go on.
#pragma once

#include <cstdint>

#include "log/relay_log.h"

namespace relay {

inline constexpr int64_t REPEAT_REPORT_NS = 1000000000;

// The worker thread's alone; lives in its relay_client.
struct repeat_filter {
    char last[LOG_LINE_BYTES] = {};  // the client's last line as logged; empty = none yet
    uint32_t repeats = 0;            // identical lines since `last` was logged or last reported
    int64_t since_ns = 0;            // when `last` was logged or its repeats last reported
};

/* client worker */
void client_log(repeat_filter* f, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Logs the pending count, if any (the client is going).
/* client worker */
void client_log_flush(repeat_filter* f);

// client_log's rule for one formatted line at monotonic time `now_ns`.
/* client worker */
void client_log_line(repeat_filter* f, const char* line, int64_t now_ns);

}  // namespace relay
