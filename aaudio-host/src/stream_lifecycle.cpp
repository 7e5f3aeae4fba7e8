// SPDX-License-Identifier: MIT
#include "stream_lifecycle.h"

#include "capture_source.h"
#include "env_config.h"
#include "error_thread.h"
#include "grants.h"
#include "realtime_engine.h"
#include "registry.h"
#include "resource_faults.h"
#include "wav_sink.h"

#include <algorithm>
#include <memory>
#include <thread>

namespace aaudio_host::detail {

aaudio_result_t open_stream(const BuilderRequest& req, Stream** out) {
    HostEnv env = read_host_env();
    Registry& reg = Registry::get();
    std::lock_guard<std::mutex> g(reg.mu);

    aaudio_result_t injected;
    if (reg.fail_open.take(&injected)) return injected;  // 0: success without a stream

    int dir = req.direction == AAUDIO_DIRECTION_INPUT ? 1 : 0;
    Grant grant;
    aaudio_result_t r = compute_grant(req, env, reg.has_override[dir] ? &reg.overrides[dir] : nullptr,
                                      &grant);
    if (r != AAUDIO_OK) return r;

    // Anything below may throw (memory or threads ran out). Until the stream
    // is listed, the record and what it owns go with `owned`; the id is
    // taken only then, so a failed open leaves no gap in the numbering (and
    // no file: the WAV sink removes what it made). The lists get their room
    // first, so that listing cannot fail once the stream exists.
    reg.streams.reserve(reg.streams.size() + 1);
    reg.graveyard.reserve(reg.graveyard.size() + 1);
    fault_point(Fault::allocation);
    std::unique_ptr<Stream> owned(new Stream);  // a tombstone once closed, freed by reset()
    Stream* s = owned.get();
    s->id = reg.next_id;
    s->engine = reg.deterministic.load() ? Engine::deterministic : Engine::realtime;
    s->req = req;
    s->sample_rate = grant.sample_rate;
    s->channels = grant.channels;
    s->format = grant.format;
    s->sharing = grant.sharing;
    s->perf = grant.perf;
    s->frame_bytes = grant.channels * bytes_per_sample(grant.format);
    s->default_burst = grant.engine_burst;
    s->min_buffer_size = grant.min_buffer_size;
    s->burst.store(grant.burst);
    s->capacity.store(grant.capacity);
    s->buffer_size.store(grant.buffer_size);

    if (s->engine == Engine::realtime) {
        // Room for the largest callback the engine makes (see realtime_engine.cpp).
        int32_t frames = std::max({s->effective_capacity(), grant.engine_burst,
                                   req.frames_per_callback, 4096});
        fault_point(Fault::allocation);
        s->scratch.assign(static_cast<size_t>(frames) * s->frame_bytes, 0);
    }
    if (!s->is_output() && s->engine == Engine::realtime)
        s->capture = CaptureSource::create(env.capture, s->id, s->sample_rate, s->channels,
                                           s->format);
    // Last, as it makes files: nothing fails after it.
    if (s->is_output() && !env.output_dir.empty())
        s->wav = WavSink::open(env.output_dir, s->id, s->sample_rate, s->channels,
                               env.presentation_log && s->engine == Engine::realtime);

    reg.next_id++;
    if (s->engine == Engine::realtime) reg.realtime_used = true;
    reg.streams.push_back(s);
    reg.graveyard.push_back(owned.release());
    reg.opened.fetch_add(1);
    *out = s;
    return AAUDIO_OK;
}

aaudio_result_t start_stream(Stream* s) {
    std::lock_guard<std::mutex> g(s->control_mu);
    aaudio_stream_state_t st = s->state.load();
    if (is_closing_or_closed(st)) return AAUDIO_ERROR_INVALID_STATE;
    s->start_requests.fetch_add(1);
    if (st == AAUDIO_STREAM_STATE_DISCONNECTED) return AAUDIO_ERROR_DISCONNECTED;
    {
        Registry& reg = Registry::get();
        std::lock_guard<std::mutex> rg(reg.mu);
        aaudio_result_t injected;
        if (reg.fail_start.take(&injected)) return injected;
    }
    if (st == AAUDIO_STREAM_STATE_STARTED) return AAUDIO_OK;
    // The thread comes first: when it cannot be made (the exception goes to
    // the caller's C API edge) the stream stays as it was, stopped or open,
    // and can be started again or closed. Until the state says started it
    // only waits.
    if (s->engine == Engine::realtime && s->req.data_cb && !s->rt_thread.joinable()) {
        fault_point(Fault::thread);
        s->rt_thread = std::thread(run_realtime_stream, s);
    }
    {
        std::lock_guard<std::mutex> rg(s->run_mu);
        s->state.store(AAUDIO_STREAM_STATE_STARTED);
        s->start_gen.fetch_add(1);
    }
    s->run_cv.notify_all();
    return AAUDIO_OK;
}

aaudio_result_t stop_stream(Stream* s, aaudio_stream_state_t target) {
    std::lock_guard<std::mutex> g(s->control_mu);
    aaudio_stream_state_t st = s->state.load();
    if (is_closing_or_closed(st)) return AAUDIO_ERROR_INVALID_STATE;
    if (target == AAUDIO_STREAM_STATE_STOPPED) {
        s->stop_requests.fetch_add(1);
        if (st == AAUDIO_STREAM_STATE_DISCONNECTED) return AAUDIO_OK;  // stays disconnected
    } else {  // pause
        if (!s->is_output()) return AAUDIO_ERROR_UNIMPLEMENTED;
        // Pausing twice succeeds, but a stream that is open, stopped, flushed or disconnected
        // cannot be paused.
        if (st != AAUDIO_STREAM_STATE_STARTED && st != AAUDIO_STREAM_STATE_PAUSED)
            return AAUDIO_ERROR_INVALID_STATE;
    }
    {
        std::lock_guard<std::mutex> rg(s->run_mu);
        s->state.store(target);
    }
    s->run_cv.notify_all();
    return AAUDIO_OK;
}

aaudio_result_t flush_stream(Stream* s) {
    std::lock_guard<std::mutex> g(s->control_mu);
    if (!s->is_output()) return AAUDIO_ERROR_UNIMPLEMENTED;
    aaudio_stream_state_t st = s->state.load();
    // A running stream has to be paused or stopped first; a disconnected one is refused, so flush
    // cannot hide the disconnect.
    if (st != AAUDIO_STREAM_STATE_PAUSED && st != AAUDIO_STREAM_STATE_FLUSHED &&
        st != AAUDIO_STREAM_STATE_OPEN && st != AAUDIO_STREAM_STATE_STOPPED)
        return AAUDIO_ERROR_INVALID_STATE;
    std::lock_guard<std::mutex> rg(s->run_mu);
    s->state.store(AAUDIO_STREAM_STATE_FLUSHED);
    return AAUDIO_OK;
}

void stop_after_callback(Stream* s, uint64_t gen) {
    std::lock_guard<std::mutex> rg(s->run_mu);
    // Example: a callback began in generation 3, and a stop and a start made it 4 before it
    // returned STOP; the numbers differ and the new run goes on. The state check keeps a pause,
    // disconnect or close from being overwritten.
    if (s->start_gen.load() == gen && s->state.load() == AAUDIO_STREAM_STATE_STARTED)
        s->state.store(AAUDIO_STREAM_STATE_STOPPED);
}

bool is_dead_stream_error(aaudio_result_t code) {
    return code == AAUDIO_ERROR_DISCONNECTED || code == AAUDIO_ERROR_INVALID_STATE ||
           code == AAUDIO_ERROR_INVALID_HANDLE || code == AAUDIO_ERROR_TIMEOUT;
}

void disconnect_stream(Stream* s) {
    {
        std::lock_guard<std::mutex> g(s->control_mu);
        if (is_closing_or_closed(s->state.load())) return;
        // Under run_mu, like every change the callback thread waits on: a
        // callback that returns STOP afterwards cannot turn this into STOPPED.
        std::lock_guard<std::mutex> rg(s->run_mu);
        s->state.store(AAUDIO_STREAM_STATE_DISCONNECTED);
    }
    s->run_cv.notify_all();
}

void release_stream_resources(Stream* s) {
    if (s->wav) s->wav->close();
    s->wav.reset();
    s->capture.reset();
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity for as
    // long as the record lives.
    std::vector<uint8_t>().swap(s->scratch);
}

aaudio_result_t close_stream(Stream* s) {
    {
        // Released before the join below: a callback still running may call start or stop on this
        // stream, which need control_mu, and joining with it held would deadlock.
        std::lock_guard<std::mutex> g(s->control_mu);
        // Of several concurrent closes one gets past this check, so the thread is joined or
        // detached once.
        if (is_closing_or_closed(s->state.load())) return AAUDIO_ERROR_INVALID_STATE;
        std::lock_guard<std::mutex> rg(s->run_mu);
        s->state.store(AAUDIO_STREAM_STATE_CLOSING);
    }
    s->run_cv.notify_all();
    // From here on no start can create the thread, so rt_thread is stable.
    bool from_own_callback = s->callback_thread.load() == std::this_thread::get_id();
    // A thread cannot join itself, and in a deterministic callback this thread's pump already
    // holds dispatch_mu, so this path waits for neither.
    if (from_own_callback) {
        // The callback that called us is still on the stack: the engine
        // frees the resources once it returned.
        s->closed_from_callback.store(true);
        if (s->rt_thread.joinable()) s->rt_thread.detach();
    } else {
        if (s->rt_thread.joinable()) s->rt_thread.join();
        // A deterministic pump holds dispatch_mu around its callback.
        std::lock_guard<std::mutex> dg(s->dispatch_mu);
    }
    forget_errors_of(s);
    if (!from_own_callback) release_stream_resources(s);
    s->state.store(AAUDIO_STREAM_STATE_CLOSED);
    Registry::get().closed.fetch_add(1);
    return AAUDIO_OK;
}

}  // namespace aaudio_host::detail
