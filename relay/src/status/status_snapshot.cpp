// SPDX-License-Identifier: MIT
#include "status/status_snapshot.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>

#include "core/clock.h"
#include "fifo/fifo_feeder.h"
#include "log/log_ring.h"
#include "mic/mic_state.h"
#include "output/playing_span.h"
#include "core/protocol.h"
#include "core/time_units.h"
#include "clients/relay_client.h"
#include "core/relay_stats.h"
#include "core/runtime_settings.h"

#ifndef VELMORA_VERSION
#define VELMORA_VERSION "unknown"
#endif

namespace relay {

namespace {


// A start of 0 means no time was recorded and gives 0 instead of the whole clock reading. The
// subtraction is done on integers, so no precision is lost before the division: 2,000,000,000 to
// 3,500,000,000 gives 1.5.
double seconds_since(int64_t start_ns, int64_t now_ns) {
    return start_ns == 0 ? 0.0 : static_cast<double>(now_ns - start_ns) / static_cast<double>(NS_PER_S);
}

// Caller holds status_list_lock, so the record and its rings stay alive.
client_snapshot snapshot_one(relay_client* c, int64_t now_ns) {
    client_snapshot s;
    s.serial = c->serial;
    s.peer_pid = c->peer_pid;
    s.peer_uid = c->peer_uid;
    s.connected_s = seconds_since(c->connected_ns, now_ns);
    // Pairs with the release stores in client_serve: seeing 1 makes the hello fields complete,
    // seeing 2 the ring and stream fields. A row that returns early keeps the struct's defaults
    // for the rest.
    s.stage = c->status_stage.load(std::memory_order_acquire);
    if (s.stage < 1) return s;

    s.id = c->id;
    s.name.assign(c->name, strnlen(c->name, sizeof c->name));
    // 0 is AAUDIO_SHARING_MODE_EXCLUSIVE.
    s.exclusive = c->sharing_mode == 0;
    s.adaptive = c->adaptive != 0;
    s.decay = c->decay != 0;
    s.watchdog = c->watchdog != 0;
    s.mic_asked = c->mic != 0;
    s.ms = c->ms.load(std::memory_order_relaxed);
    s.bf = c->bf.load(std::memory_order_relaxed);
    s.mbf = c->mbf.load(std::memory_order_relaxed);
    s.perf_asked = c->perf_mode.load(std::memory_order_relaxed);
    s.sharing_asked = c->sharing_mode;
    // At stage 1 the worker may still be creating the ring, and out_ring is a plain pointer, so it
    // must not be read before stage 2.
    if (s.stage < 2) return s;

    ring_header* ring = c->out_ring;
    const uint32_t capacity = c->out_ring_capacity;
    s.perf_granted = c->perf_granted.load(std::memory_order_relaxed);
    s.sharing_granted = c->sharing_granted.load(std::memory_order_relaxed);
    s.burst = ring->burst.load(std::memory_order_relaxed);
    s.buffer_now = ring->device_buffer.load(std::memory_order_relaxed);
    s.buffer_open = c->open_buffer_frames.load(std::memory_order_relaxed);
    // Decay stops at the larger of the two: opened at 192 with a decay_floor of 384, the floor is
    // 384.
    s.buffer_floor = std::max(s.buffer_open, c->decay_floor.load(std::memory_order_relaxed));
    const int32_t stream_capacity = c->stream_capacity.load(std::memory_order_relaxed);
    // An mbf of 0 or less sets no limit, which leaves the stream's own capacity. With mbf 960 and
    // a capacity of 3072 the cap is 960.
    s.buffer_cap = s.mbf > 0 ? std::min(s.mbf, stream_capacity) : stream_capacity;
    s.ring_capacity = capacity;
    // The client writes write_index: bounded by what we created, like every
    // other read of its ring.
    const uint32_t fill = ring->write_index.load(std::memory_order_acquire) -
                          ring->read_index.load(std::memory_order_acquire);
    // The unsigned difference stays right when the indices wrap: write 5 and read 4294967290 give
    // 11. A read index ahead of the write index gives a huge value, which is cut to the capacity.
    s.fill = std::min(fill, capacity);
    s.target = ring->target_fill.load(std::memory_order_relaxed);
    s.callbacks = c->callbacks.load(std::memory_order_relaxed);
    s.underruns = ring->underruns.load(std::memory_order_relaxed);
    s.xruns_seen = c->xruns_seen.load(std::memory_order_relaxed);
    s.reopens = c->reopens.load(std::memory_order_relaxed);
    // Only the pointer is copied, and it is used after the locks are released, so the text behind
    // it has to outlive the client record.
    s.reopen_reason = c->reopen_reason.load(std::memory_order_relaxed);
    s.reopen_failures = c->reopen_failures.load(std::memory_order_relaxed);
    s.draining = playing_span_draining(c);
    s.has_in_ring = c->in_ring.load(std::memory_order_acquire) != nullptr;
    // Taken while status_list_lock is held, so code holding a client's lock must not wait for
    // status_list_lock, or the two could deadlock. client_output_pause changes the stream and the
    // flag under this lock, so paused is not read halfway through a switch.
    pthread_mutex_lock(&c->lock);
    s.mic_on = c->mic_on == 1;
    s.paused = c->paused.load(std::memory_order_acquire) != 0;
    pthread_mutex_unlock(&c->lock);
    // 480 queued frames and a device buffer of 192 make 672 / 48 = 14 ms. A negative device buffer
    // counts as 0, and the 64-bit sum cannot overflow.
    s.latency_ms = static_cast<double>(int64_t{s.fill} + std::max(s.buffer_now, 0)) / RELAY_FRAMES_PER_MS;
    return s;
}

}  // namespace

// The clock is read once, so the ages of all rows refer to the same moment.
std::vector<client_snapshot> snapshot_clients() {
    std::vector<client_snapshot> out;
    const int64_t now = monotonic_ns();
    pthread_mutex_lock(&status_list_lock);
    try {
        for (relay_client* c = status_list; c; c = c->status_next) out.push_back(snapshot_one(c, now));
    } catch (...) {
        // Out of memory (the session ends): the lock must not stay taken,
        // every client's teardown needs it.
        pthread_mutex_unlock(&status_list_lock);
        throw;
    }
    pthread_mutex_unlock(&status_list_lock);
    return out;
}

// The mic lock and the list lock are taken one after the other, not nested, so the parts of the
// result can come from slightly different moments.
relay_snapshot snapshot_relay(const std::string& socket_path, const std::string& status_path) {
    relay_snapshot s;
    s.version = VELMORA_VERSION;
    s.protocol = static_cast<int32_t>(PROTOCOL_VERSION);
    s.pid = static_cast<int32_t>(getpid());
    s.uptime_s = seconds_since(relay_stats.started_ns.load(std::memory_order_relaxed), monotonic_ns());
    s.socket_path = socket_path;
    s.status_path = status_path;
    // A std::string must not be built from a null pointer, so without a path the field stays
    // empty.
    if (const char* path = runtime_settings_path()) s.settings_path = path;
    s.override_ms = runtime_overrides.ms.load(std::memory_order_relaxed);
    s.override_maxms = runtime_overrides.maxms.load(std::memory_order_relaxed);
    s.override_perf = runtime_overrides.perf.load(std::memory_order_relaxed);

    // These three are read under one lock so that they agree with each other; the atomics after
    // the unlock may already be newer.
    pthread_mutex_lock(&mic_state.lock);
    s.mic_opened = mic_state.opened == 1;
    s.mic_running = mic_state.running == 1;
    s.mic_consumers = mic_state.consumers;
    pthread_mutex_unlock(&mic_state.lock);
    s.mic_rate = mic_state.rate.load(std::memory_order_relaxed);
    s.mic_channels = mic_state.channels.load(std::memory_order_relaxed);
    s.mic_format = mic_state.format.load(std::memory_order_relaxed);
    s.mic_callbacks = mic_state.callbacks.load(std::memory_order_relaxed);
    s.mic_reopen_failures = mic_state.reopen_failures.load(std::memory_order_relaxed);

    // Published once at start and never freed (outside tests).
    if (fifo_feeder* f = mic_state.fifo.load(std::memory_order_acquire)) {
        s.fifo = true;
        s.fifo_path = f->path;
        s.fifo_state = f->reader_state.load(std::memory_order_relaxed);
        s.fifo_bytes_written = f->bytes_written.load(std::memory_order_relaxed);
        s.fifo_dropped_samples = f->dropped_samples.load(std::memory_order_relaxed);
    }

    pthread_mutex_lock(&status_list_lock);
    // A separate walk from the one in snapshot_clients, so the count can differ from its rows when
    // a client comes or goes in between.
    for (relay_client* c = status_list; c; c = c->status_next) ++s.clients;
    pthread_mutex_unlock(&status_list_lock);
    s.connections_accepted = relay_stats.connections_accepted.load(std::memory_order_relaxed);
    s.refused_cap = relay_stats.refused_cap.load(std::memory_order_relaxed);
    s.refused_errors = relay_stats.refused_errors.load(std::memory_order_relaxed);
    s.accept_transient_failures = relay_stats.accept_transient_failures.load(std::memory_order_relaxed);
    s.status_sessions = relay_stats.status_sessions.load(std::memory_order_relaxed);
    s.status_writing = relay_stats.status_writing.load(std::memory_order_relaxed);
    s.log_lines = log_ring_written();
    s.log_dropped = log_ring_dropped();
    return s;
}

}  // namespace relay
