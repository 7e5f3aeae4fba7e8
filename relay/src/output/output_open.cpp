// SPDX-License-Identifier: MIT
// The control side of a client's output stream: the runtime overrides, the
// device buffer size, and the open and start of a stream. Runs on the client's
// worker (handshake) or on its reopen worker, never on an AAudio callback.
#include <algorithm>

#include "core/clock.h"
#include "output/output_settings.h"
#include "output/output_stream.h"
#include "log/relay_log.h"
#include "core/runtime_settings.h"

namespace relay {

namespace {

constexpr int OPEN_ATTEMPTS = 3;  // opens of one output_open whose stream was lost before its start

void apply_overrides(relay_client* c) {
    output_settings_store(c, output_settings_with(output_settings_of(c), runtime_overrides_now()));
}

}  // namespace

int32_t choose_buffer_frames(int32_t ms, int32_t bf, int32_t burst, int32_t capacity) {
    int64_t size;
    if (bf >= 1 && ms <= 0) {
        size = bf;  // exact, not a whole number of bursts
    } else {
        size = ms > 0 ? ms_to_frames(ms) : DEFAULT_BUFFER_FRAMES;
        if (burst >= 1) {
            int64_t bursts = size > 0 ? (size + burst - 1) / burst : 0;
            size = static_cast<int64_t>(burst) * std::max<int64_t>(1, bursts);
        }
    }
    return static_cast<int32_t>(std::min<int64_t>(size, capacity));
}

namespace {

aaudio_result_t open_and_start(relay_client* c, std::atomic<AAudioStream*>* out) {
    apply_overrides(c);

    AAudioStreamBuilder* builder = nullptr;
    aaudio_result_t r = AAudio_createStreamBuilder(&builder);
    if (r != AAUDIO_OK) return r;
    if (!builder) return AAUDIO_ERROR_NO_MEMORY;

    const int32_t mbf = c->mbf.load(std::memory_order_relaxed);
    // Setter results are not acted on; what matters is read back after the open.
    AAudioStreamBuilder_setDirection(builder, AAUDIO_DIRECTION_OUTPUT);
    AAudioStreamBuilder_setSharingMode(builder, c->sharing_mode);
    AAudioStreamBuilder_setPerformanceMode(builder, c->perf_mode.load(std::memory_order_relaxed));
    AAudioStreamBuilder_setUsage(builder, AAUDIO_USAGE_GAME);
    AAudioStreamBuilder_setFormat(builder, AAUDIO_FORMAT_PCM_FLOAT);
    AAudioStreamBuilder_setChannelCount(builder, RELAY_CHANNELS);
    AAudioStreamBuilder_setSampleRate(builder, RELAY_RATE);
    AAudioStreamBuilder_setDataCallback(builder, playback_callback, c);
    AAudioStreamBuilder_setErrorCallback(builder, output_error_callback, c);
    AAudioStreamBuilder_setBufferCapacityInFrames(builder, mbf > 0 ? mbf : DEFAULT_CAPACITY_FRAMES);

    AAudioStream* stream = nullptr;
    r = AAudioStreamBuilder_openStream(builder, &stream);
    AAudioStreamBuilder_delete(builder);
    if (r != AAUDIO_OK) return r;
    if (!stream) return AAUDIO_ERROR_INTERNAL;

    const int32_t capacity = AAudioStream_getBufferCapacityInFrames(stream);
    const int32_t burst = AAudioStream_getFramesPerBurst(stream);
    const int32_t size = choose_buffer_frames(c->ms.load(std::memory_order_relaxed),
                                              c->bf.load(std::memory_order_relaxed), burst, capacity);
    if (size >= 1) (void)AAudioStream_setBufferSizeInFrames(stream, size);  // read back below

    ring_header* ring = c->out_ring;
    const int32_t effective_burst = burst >= 1 ? burst : DEFAULT_BURST_FRAMES;
    c->ring_target_cap.store(static_cast<int32_t>(std::min<int64_t>(c->out_ring_capacity, RING_TARGET_CAP_FRAMES)),
                             std::memory_order_relaxed);
    ring->target_fill.store(2 * effective_burst, std::memory_order_release);
    ring->burst.store(effective_burst, std::memory_order_relaxed);
    c->xruns_seen.store(AAudioStream_getXRunCount(stream), std::memory_order_relaxed);
    const int32_t open_buffer = AAudioStream_getBufferSizeInFrames(stream);
    c->open_buffer_frames.store(open_buffer, std::memory_order_relaxed);
    c->decay_floor.store(0, std::memory_order_relaxed);
    c->backoff.store(1, std::memory_order_relaxed);
    c->last_grow_ns.store(relay_now_ns(), std::memory_order_relaxed);
    c->last_decay_ns.store(0, std::memory_order_relaxed);
    ring->device_buffer.store(open_buffer, std::memory_order_relaxed);

    relay_log("[%d] open: buffer %d frames (%d ms) burst %d cap %d perf %d sharing req=%d got=%d ring target %d"
              " - device adds its own output latency",
              c->id, open_buffer, open_buffer / FRAMES_PER_MS, burst, capacity,
              AAudioStream_getPerformanceMode(stream), c->sharing_mode, AAudioStream_getSharingMode(stream),
              ring->target_fill.load(std::memory_order_relaxed));

    r = AAudioStream_requestStart(stream);
    if (r != AAUDIO_OK) {
        AAudioStream_close(stream);
        return r;
    }
    c->last_callback_ns.store(relay_now_ns(), std::memory_order_relaxed);
    c->watchdog_seen_ns.store(0, std::memory_order_relaxed);
    c->perf_granted.store(AAudioStream_getPerformanceMode(stream), std::memory_order_relaxed);
    c->sharing_granted.store(AAudioStream_getSharingMode(stream), std::memory_order_relaxed);
    c->stream_capacity.store(capacity, std::memory_order_relaxed);
    ring->active.store(1, std::memory_order_release);
    out->store(stream, std::memory_order_release);
    return AAUDIO_OK;
}

}  // namespace

// A stream can be lost between its open and its start (a headset unplugged
// meanwhile). Its error callback is not acted on, since it is not yet the
// client's stream, but its start fails with one of the errors of a lost
// stream (as an open may): then a fresh stream is tried, a few times at most.
aaudio_result_t output_open(relay_client* c, std::atomic<AAudioStream*>* out, bool quiet) {
    aaudio_result_t r = open_and_start(c, out);
    for (int attempt = 1; attempt < OPEN_ATTEMPTS && is_reopen_error(r); ++attempt) {
        if (!quiet) relay_log("[%d] stream lost before its start (%d); opening again", c->id, r);
        r = open_and_start(c, out);
    }
    return r;
}

}  // namespace relay
