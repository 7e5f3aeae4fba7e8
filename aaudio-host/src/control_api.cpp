// SPDX-License-Identifier: MIT
// The test controls of <aaudio_host/control.h>, common to both engines.
#include "capture_source.h"
#include "error_thread.h"
#include "registry.h"
#include "resource_faults.h"
#include "stream_lifecycle.h"
#include "wav_sink.h"

#include <aaudio_host/control.h>

#include <mutex>

namespace aaudio_host {

using detail::Registry;
using detail::Engine;
using detail::Stream;

bool use_deterministic_engine() {
    detail::on_first_use();
    Registry& reg = Registry::get();
    std::lock_guard<std::mutex> g(reg.mu);
    if (reg.realtime_used) return false;
    reg.deterministic.store(true);
    return true;
}

bool deterministic() { return Registry::get().deterministic.load(); }

namespace {

StreamState state_of(aaudio_stream_state_t st) {
    switch (st) {
        case AAUDIO_STREAM_STATE_STARTED: return StreamState::started;
        case AAUDIO_STREAM_STATE_OPEN: return StreamState::open;
        // A closing stream is listed (as stopped) until its close has joined
        // its callback thread and finished its WAV: gone from the list means
        // its file is complete.
        case AAUDIO_STREAM_STATE_CLOSING: return StreamState::stopped;
        case AAUDIO_STREAM_STATE_CLOSED: return StreamState::closed;
        case AAUDIO_STREAM_STATE_DISCONNECTED: return StreamState::disconnected;
        default: return StreamState::stopped;  // stopped, paused, flushed
    }
}

StreamInfo info_of(Stream* s) {
    StreamInfo i;
    i.id = s->id;
    i.handle = s;
    i.direction = s->req.direction;
    i.state = state_of(s->state.load());
    i.req_sample_rate = s->req.sample_rate;
    i.req_channels = s->req.channels;
    i.req_format = s->req.format;
    i.req_sharing = s->req.sharing;
    i.req_perf = s->req.perf;
    i.req_usage = s->req.usage;
    i.req_input_preset = s->req.input_preset;
    i.req_capacity = s->req.capacity;
    i.has_data_callback = s->req.data_cb != nullptr;
    i.has_error_callback = s->req.error_cb != nullptr;
    i.sample_rate = s->sample_rate;
    i.channels = s->channels;
    i.format = s->format;
    i.sharing = s->sharing;
    i.perf = s->perf;
    i.burst = s->burst.load();
    i.capacity = s->capacity.load();
    i.buffer_size = s->buffer_size.load();
    i.xruns = s->xruns.load();
    i.callbacks = s->callbacks.load();
    i.start_requests = s->start_requests.load();
    i.stop_requests = s->stop_requests.load();
    return i;
}

// A stream of this id that is not closed, or null.
Stream* live(int id) {
    Stream* s = Registry::get().find(id);
    if (!s || detail::is_closing_or_closed(s->state.load())) return nullptr;
    return s;
}

}  // namespace

std::vector<StreamInfo> streams() {
    std::vector<StreamInfo> out;
    for (Stream* s : Registry::get().list()) out.push_back(info_of(s));
    return out;
}

bool stream_info(int id, StreamInfo* out) {
    Stream* s = Registry::get().find(id);
    if (!s) return false;
    if (out) *out = info_of(s);
    return true;
}

int stream_id(AAudioStream* handle) {
    if (!handle || handle->magic != detail::kStreamMagic) return 0;
    return handle->id;
}

Stats stats() {
    Registry& reg = Registry::get();
    return Stats{reg.opened.load(), reg.closed.load(), reg.misuse.load()};
}

void fail_open(int count, aaudio_result_t code) {
    Registry& reg = Registry::get();
    std::lock_guard<std::mutex> g(reg.mu);
    reg.fail_open = {count, code};
}

void fail_start(int count, aaudio_result_t code) {
    Registry& reg = Registry::get();
    std::lock_guard<std::mutex> g(reg.mu);
    reg.fail_start = {count, code};
}

void fail_allocations(int count, int after) { detail::arm_faults(detail::Fault::allocation, after, count); }

void fail_threads(int count, int after) { detail::arm_faults(detail::Fault::thread, after, count); }

void set_grant_overrides(aaudio_direction_t direction, const GrantOverrides& ov) {
    Registry& reg = Registry::get();
    std::lock_guard<std::mutex> g(reg.mu);
    int d = direction == AAUDIO_DIRECTION_INPUT ? 1 : 0;
    reg.has_override[d] = true;
    reg.overrides[d] = ov;
}

void clear_grant_overrides() {
    Registry& reg = Registry::get();
    std::lock_guard<std::mutex> g(reg.mu);
    reg.has_override[0] = reg.has_override[1] = false;
}

bool raise_error(int id, aaudio_result_t code) {
    Stream* s = live(id);
    if (!s) return false;
    // As on the platform, a real-time stream is already gone when its error
    // callback hears why. Deterministic tests decide themselves what follows.
    if (s->engine == detail::Engine::realtime && s->req.error_cb && detail::is_dead_stream_error(code))
        detail::disconnect_stream(s);
    return detail::deliver_error(s, code);
}

bool add_xruns(int id, int32_t n) {
    Stream* s = live(id);
    if (!s || n < 0) return false;  // the count never decreases
    s->xruns.fetch_add(n);
    return true;
}

bool stall(int id, int32_t ms) {
    Stream* s = live(id);
    if (!s || ms < 0) return false;
    {
        std::lock_guard<std::mutex> g(s->run_mu);
        s->stall_until_ns.store(detail::now_ns() + int64_t(ms) * 1'000'000);
    }
    s->run_cv.notify_all();
    return true;
}

bool set_burst(int id, int32_t burst) {
    Stream* s = live(id);
    if (!s) return false;
    s->burst.store(burst);
    return true;
}

bool set_capacity(int id, int32_t capacity) {
    Stream* s = live(id);
    if (!s) return false;
    s->capacity.store(capacity);
    // The buffer never exceeds what the stream says it can hold.
    int32_t cap = s->effective_capacity();
    int32_t size = s->buffer_size.load();
    while (size > cap && !s->buffer_size.compare_exchange_weak(size, cap)) {
    }
    return true;
}

bool set_timestamp(int id, aaudio_result_t result, int64_t position, int64_t time_ns) {
    // One writer at a time for the timestamp's sequence count.
    static std::mutex writer_mu;
    Stream* s = live(id);
    if (!s || s->engine != detail::Engine::deterministic) return false;
    std::lock_guard<std::mutex> g(writer_mu);
    s->timestamp.publish({result, 0, position, time_ns});
    return true;
}

void reset() {
    Registry& reg = Registry::get();
    for (Stream* s : reg.list()) {
        if (!detail::is_closing_or_closed(s->state.load())) detail::close_stream(s);
    }
    std::lock_guard<std::mutex> g(reg.mu);
    reg.streams.clear();
    // The records go too: a process that resets after every test case or
    // fuzz input would otherwise grow without bound (and libFuzzer's leak
    // check would scan after every input). A real-time stream closed from its
    // own data callback is kept: its detached engine thread may still be
    // finishing with the record.
    std::vector<Stream*> kept;
    for (Stream* s : reg.graveyard) {
        const bool engine_may_hold = s->engine == Engine::realtime && s->closed_from_callback.load();
        if (s->state.load() == AAUDIO_STREAM_STATE_CLOSED && !engine_may_hold)
            delete s;
        else
            kept.push_back(s);
    }
    reg.graveyard.swap(kept);
    reg.next_id = 1;
    reg.fail_open = {};
    reg.fail_start = {};
    detail::clear_faults();
    reg.has_override[0] = reg.has_override[1] = false;
    reg.opened.store(0);
    reg.closed.store(0);
    reg.misuse.store(0);
}

}  // namespace aaudio_host
