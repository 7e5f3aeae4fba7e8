// SPDX-License-Identifier: MIT
#include "clients/client_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/clock.h"

namespace relay {

namespace {

void report_repeats(repeat_filter* f, int64_t now) {
    if (f->repeats > 0) relay_log("%s … repeated %u times", f->last, f->repeats);
    f->repeats = 0;
    f->since_ns = now;
}

}  // namespace

void client_log(repeat_filter* f, const char* fmt, ...) {
    char line[LOG_LINE_BYTES];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The real clock: this limits what a client does per second of real time,
    // whatever clock the stream logic is given in tests.
    client_log_line(f, line, monotonic_ns());
}

void client_log_line(repeat_filter* f, const char* line, int64_t now) {
    if (f->last[0] != '\0' && std::strcmp(line, f->last) == 0) {
        ++f->repeats;
        if (now - f->since_ns >= REPEAT_REPORT_NS) report_repeats(f, now);
        return;
    }
    report_repeats(f, now);
    snprintf(f->last, sizeof f->last, "%s", line);
    relay_log("%s", line);
}

void client_log_flush(repeat_filter* f) { report_repeats(f, monotonic_ns()); }

}  // namespace relay
