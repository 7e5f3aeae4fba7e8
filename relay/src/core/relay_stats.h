// SPDX-License-Identifier: MIT
// Process-wide counters of the relay that the status socket reports. Every
// counter is a relaxed atomic: each is only ever added to, by whichever thread
// sees the event, and readers want a recent value, not an ordering.
#pragma once

#include <atomic>
#include <cstdint>

namespace relay {

struct relay_stats_t {
    // Connections accepted so far; the count after an accept is that
    // connection's serial (1, 2, ...). Incremented by relay_client_new.
    std::atomic<uint64_t> connections_accepted{0};
    // Connections closed at once because the client cap was reached.
    std::atomic<uint64_t> refused_cap{0};
    // Connections closed at once for want of a resource (no memory for the
    // record, no worker thread) or because a check on the peer failed.
    std::atomic<uint64_t> refused_errors{0};
    // accept failures the accept loop lived through (EMFILE, ENOBUFS,
    // ECONNABORTED, ...).
    std::atomic<uint64_t> accept_transient_failures{0};
    // Status socket connections being served, and how many of them are inside
    // a write to their peer right now: a peer that stops reading keeps its
    // session there.
    std::atomic<int32_t> status_sessions{0};
    std::atomic<int32_t> status_writing{0};
    // monotonic_ns() when the relay started; 0 in processes that never ran relay_main.
    std::atomic<int64_t> started_ns{0};
};

extern relay_stats_t relay_stats;

/* any thread */
inline void relay_stats_add(std::atomic<uint64_t>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

}  // namespace relay
