// SPDX-License-Identifier: MIT
// The newest lines relay_log wrote, kept in memory so that a dump for a bug
// report carries the log that led up to it.
//
// Writers are every thread that logs, audio callbacks included, so a push
// never waits: it claims the next line number with one fetch_add, and the slot
// that number maps to with a try-lock (`busy`). When the slot is busy (the
// dump is copying it, or a writer one lap ahead holds it) the line is counted
// in `dropped` and not kept. The reader takes each slot's try-lock in turn,
// retrying a little while a writer holds it, and orders what it found by line
// number. Each slot's text and stamps are touched only by the holder of its
// busy flag (acquire to take, release to give back). A line is counted as
// written when its number is claimed, so a snapshot may miss the few lines
// whose push is still under way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace relay {

inline constexpr size_t LOG_RING_SLOTS = 256;      // more than a dump shows, so a lap in progress loses nothing shown
inline constexpr size_t LOG_RING_LINE_BYTES = 512;  // relay_log's own line limit
inline constexpr size_t LOG_RING_DUMP_LINES = 200;

// Any thread, audio callbacks included: no lock, no allocation, no system call
// but the vDSO clock.
/* any thread */
void log_ring_push(const char* line);

struct log_ring_line {
    uint64_t number;  // 1 = the relay's first line
    int64_t time_ns;  // monotonic_ns() when it was written
    std::string text;
};

// The newest `max_lines` lines kept, oldest first. Allocates: not for callbacks.
/* status session */
std::vector<log_ring_line> log_ring_recent(size_t max_lines);

// Lines written so far, and lines not kept because their slot was busy.
/* any thread */
uint64_t log_ring_written();
/* any thread */
uint64_t log_ring_dropped();

}  // namespace relay
