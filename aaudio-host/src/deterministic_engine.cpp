// SPDX-License-Identifier: MIT
// The deterministic engine: nothing runs by itself; pump() runs one data
// callback on the calling thread.
#include "registry.h"
#include "stream_lifecycle.h"
#include "wav_sink.h"

#include <aaudio_host/control.h>

#include <cstring>
#include <thread>

namespace aaudio_host {

using detail::Registry;
using detail::Stream;

int pump(int id, int32_t frames, std::vector<uint8_t>* out, const void* capture) {
    Stream* s = Registry::get().find(id);
    // A real-time stream's callbacks belong to its own thread.
    if (!s || frames <= 0 || !s->req.data_cb || s->engine != detail::Engine::deterministic)
        return -1;
    std::lock_guard<std::mutex> g(s->dispatch_mu);  // close waits for us here
    if (s->state.load() != AAUDIO_STREAM_STATE_STARTED) return -1;
    uint64_t gen = s->start_gen.load();

    std::vector<uint8_t> buf(static_cast<size_t>(frames) * s->frame_bytes, 0);
    if (!s->is_output() && capture) std::memcpy(buf.data(), capture, buf.size());
    s->callback_thread.store(std::this_thread::get_id());
    int r = s->req.data_cb(s, s->req.data_user, buf.data(), frames);
    s->callback_thread.store(std::thread::id());
    if (s->closed_from_callback.load()) {
        detail::release_stream_resources(s);
        return r;
    }
    s->callbacks.fetch_add(1);
    if (s->is_output()) {
        s->frames_written.fetch_add(frames);
        s->frames_read.fetch_add(frames);
        if (s->wav) s->wav->push(buf.data(), s->format, frames);
        if (out) *out = std::move(buf);
    } else {
        s->frames_written.fetch_add(frames);
        s->frames_read.fetch_add(frames);
    }
    if (r == AAUDIO_CALLBACK_RESULT_STOP) detail::stop_after_callback(s, gen);
    return r;
}

}  // namespace aaudio_host
