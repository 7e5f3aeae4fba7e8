// SPDX-License-Identifier: MIT
#include "log/log_ring.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sched.h>

#include "core/clock.h"

namespace relay {

namespace {

constexpr int READER_TRIES = 1000;  // sched_yield rounds before the reader gives up on a slot

struct log_slot {
    std::atomic<uint32_t> busy{0};
    // Below: only while holding busy.
    uint64_t number = 0;  // 0 = never written
    int64_t time_ns = 0;
    uint32_t length = 0;
    char text[LOG_RING_LINE_BYTES];
};

log_slot slots[LOG_RING_SLOTS];
std::atomic<uint64_t> lines_written{0};
std::atomic<uint64_t> lines_dropped{0};

bool try_take(log_slot& s) { return s.busy.exchange(1, std::memory_order_acquire) == 0; }
void give_back(log_slot& s) { s.busy.store(0, std::memory_order_release); }

}  // namespace

void log_ring_push(const char* line) {
    const uint64_t number = lines_written.fetch_add(1, std::memory_order_relaxed) + 1;
    log_slot& s = slots[number % LOG_RING_SLOTS];
    if (!try_take(s)) {
        lines_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    if (s.number > number) {
        // A writer a whole lap later was quicker; its line is the one to keep.
        give_back(s);
        lines_dropped.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    s.number = number;
    s.time_ns = monotonic_ns();
    s.length = static_cast<uint32_t>(strnlen(line, LOG_RING_LINE_BYTES - 1));
    std::memcpy(s.text, line, s.length);
    give_back(s);
}

std::vector<log_ring_line> log_ring_recent(size_t max_lines) {
    std::vector<log_ring_line> out;
    out.reserve(LOG_RING_SLOTS);
    char text[LOG_RING_LINE_BYTES];
    for (log_slot& s : slots) {
        int tries = 0;
        while (!try_take(s) && ++tries < READER_TRIES) sched_yield();
        if (tries >= READER_TRIES) continue;  // a writer stuck mid-copy: skip this one line
        const uint64_t number = s.number;
        const int64_t time_ns = s.time_ns;
        const uint32_t length = s.length;
        std::memcpy(text, s.text, length);
        give_back(s);
        if (number != 0) out.push_back({number, time_ns, std::string(text, length)});
    }
    std::sort(out.begin(), out.end(), [](const log_ring_line& a, const log_ring_line& b) { return a.number < b.number; });
    if (out.size() > max_lines) out.erase(out.begin(), out.end() - static_cast<std::ptrdiff_t>(max_lines));
    return out;
}

uint64_t log_ring_written() { return lines_written.load(std::memory_order_relaxed); }
uint64_t log_ring_dropped() { return lines_dropped.load(std::memory_order_relaxed); }

}  // namespace relay
