// SPDX-License-Identifier: MIT
// What the status socket reports, copied out of the relay's live records.
//
// Taking a snapshot reads only words the relay already publishes (atomics of
// the client records, the rings, the microphone and the FIFO feeder); it never
// calls into AAudio and takes no lock an audio callback takes: the client
// records are walked on status_list under status_list_lock, a client's mic_on
// is read under its own `lock`, the microphone's counts under the mic lock.
// Nothing is formatted or written while a lock is held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace relay {

struct client_snapshot {
    uint64_t serial = 0;
    int32_t stage = 0;  // 0 before the hello, 1 setting up, 2 serving
    int32_t peer_pid = 0;
    int64_t peer_uid = -1;
    double connected_s = 0;

    // From the hello (stage >= 1).
    int32_t id = 0;
    std::string name;
    bool exclusive = false, adaptive = false, decay = false, watchdog = false, mic_asked = false;
    int32_t ms = 0, bf = 0, mbf = 0;  // as in force for the next open (overrides applied)

    // From the stream and the rings (stage 2).
    int32_t perf_asked = 0, perf_granted = 0;
    int32_t sharing_asked = 0, sharing_granted = -1;
    int32_t burst = 0;                  // frames
    int32_t buffer_now = 0;             // device buffer, frames
    int32_t buffer_open = 0;            // right after the last open
    int32_t buffer_floor = 0;           // lowest size decay may go to
    int32_t buffer_cap = 0;             // largest size growth may reach
    uint32_t ring_capacity = 0;         // frames
    uint32_t fill = 0;                  // frames queued in the out ring now
    int32_t target = 0;                 // target_fill
    uint32_t callbacks = 0;
    uint32_t underruns = 0;
    int32_t xruns_seen = 0;
    uint32_t reopens = 0;
    const char* reopen_reason = nullptr;  // null: never reopened
    uint32_t reopen_failures = 0;         // reopen attempts whose open gave no stream
    bool mic_on = false;
    bool paused = false;                // the client paused its output (CTL_PAUSE_OUTPUT)
    bool draining = false;              // the client wrote its last frame (CTL_DRAINING), nothing since
    bool has_in_ring = false;
    double latency_ms = 0;              // (fill + device buffer) / 48
};

struct relay_snapshot {
    std::string version;
    int32_t protocol = 0;
    int32_t pid = 0;
    double uptime_s = 0;
    std::string socket_path, status_path;
    std::string settings_path;  // empty: none named yet
    int32_t override_ms = -1, override_maxms = -1, override_perf = -1;

    bool mic_opened = false, mic_running = false;
    int32_t mic_consumers = 0;
    int32_t mic_rate = 0, mic_channels = 0, mic_format = 0;
    uint32_t mic_callbacks = 0;
    uint32_t mic_reopen_failures = 0;

    bool fifo = false;  // --mic-fifo given
    std::string fifo_path;
    int32_t fifo_state = 0;  // fifo_reader_state
    uint64_t fifo_bytes_written = 0, fifo_dropped_samples = 0;

    size_t clients = 0;
    uint64_t connections_accepted = 0, refused_cap = 0, refused_errors = 0, accept_transient_failures = 0;
    uint64_t log_lines = 0, log_dropped = 0;
    int32_t status_sessions = 0, status_writing = 0;
};

// Clients newest first.
/* status session */
std::vector<client_snapshot> snapshot_clients();

// The relay's own state; the paths are those the status server was started with.
/* status session */
relay_snapshot snapshot_relay(const std::string& socket_path, const std::string& status_path);

}  // namespace relay
