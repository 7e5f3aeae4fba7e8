// SPDX-License-Identifier: MIT
// The capture stream's opening and format, and the client's attach step.
#include "mic/mic.h"

#include <unistd.h>

#include "core/protocol.h"
#include "log/relay_log.h"
#include "ring/ring.h"

namespace relay {

mic_state_t mic_state;

namespace {
constexpr int32_t CAPTURE_RATE_ASKED = RELAY_RATE;        // the log line below names it
constexpr int32_t CAPTURE_CHANNELS_ASKED = RELAY_CHANNELS;
constexpr int32_t IN_RING_DIVISOR = 5;  // capacity = rate / 5: 200 ms
constexpr useconds_t RESET_POLL_US = 1000;
}  // namespace

void mic_state_reset_for_test() {
    reopen_cancel(&mic_state.reopen);
    while (mic_state.reopen.threads.load(std::memory_order_acquire) != 0) usleep(RESET_POLL_US);
    pthread_mutex_lock(&mic_state.request_lock);
    pthread_mutex_lock(&mic_state.lock);
    mic_state.stream.store(nullptr, std::memory_order_release);
    mic_state.rate.store(0, std::memory_order_relaxed);
    mic_state.channels.store(0, std::memory_order_relaxed);
    mic_state.format.store(0, std::memory_order_relaxed);
    mic_state.perf_mode.store(0, std::memory_order_relaxed);
    mic_state.opened = 0;
    mic_state.running = 0;
    mic_state.consumers = 0;
    mic_state.reopen.busy.store(0, std::memory_order_release);
    mic_state.reopen.again.store(0, std::memory_order_release);
    mic_state.reopen.cancel.store(0, std::memory_order_release);
    mic_state.reopen.lost.store(nullptr, std::memory_order_release);
    mic_state.reopen_failures.store(0, std::memory_order_relaxed);
    mic_state.producer.holder.store(nullptr, std::memory_order_release);
    mic_state.callbacks.store(0, std::memory_order_relaxed);
    mic_state.fifo.store(nullptr, std::memory_order_release);
    pthread_mutex_unlock(&mic_state.lock);
    pthread_mutex_unlock(&mic_state.request_lock);
}

aaudio_result_t mic_open(AAudioStream** out) {
    AAudioStreamBuilder* builder = nullptr;
    aaudio_result_t r = AAudio_createStreamBuilder(&builder);
    if (r != AAUDIO_OK) return r;
    if (!builder) return AAUDIO_ERROR_NO_MEMORY;

    const int32_t perf = mic_state.perf_mode.load(std::memory_order_relaxed);
    // Setter results are not acted on; the format is read back after the open.
    AAudioStreamBuilder_setDirection(builder, AAUDIO_DIRECTION_INPUT);
    AAudioStreamBuilder_setSharingMode(builder, AAUDIO_SHARING_MODE_SHARED);
    AAudioStreamBuilder_setPerformanceMode(builder, perf);
    AAudioStreamBuilder_setInputPreset(builder, AAUDIO_INPUT_PRESET_VOICE_COMMUNICATION);
    AAudioStreamBuilder_setFormat(builder, AAUDIO_FORMAT_PCM_FLOAT);
    AAudioStreamBuilder_setChannelCount(builder, CAPTURE_CHANNELS_ASKED);
    AAudioStreamBuilder_setSampleRate(builder, CAPTURE_RATE_ASKED);
    AAudioStreamBuilder_setDataCallback(builder, capture_callback, nullptr);
    AAudioStreamBuilder_setErrorCallback(builder, capture_error_callback, nullptr);

    AAudioStream* stream = nullptr;
    r = AAudioStreamBuilder_openStream(builder, &stream);
    AAudioStreamBuilder_delete(builder);
    if (r != AAUDIO_OK) return r;
    if (!stream) return AAUDIO_ERROR_INTERNAL;

    relay_log("mic open: req 48000/float/2ch preset=voicecomm perf=%d - got rate=%d ch=%d fmt=%d", perf,
              AAudioStream_getSampleRate(stream), AAudioStream_getChannelCount(stream),
              AAudioStream_getFormat(stream));
    *out = stream;
    return AAUDIO_OK;
}

void mic_adopt_format(AAudioStream* stream) {
    int32_t rate = AAudioStream_getSampleRate(stream);
    int32_t channels = AAudioStream_getChannelCount(stream);
    const int32_t format = AAudioStream_getFormat(stream);
    const int32_t burst = AAudioStream_getFramesPerBurst(stream);
    if (rate < 1) rate = CAPTURE_RATE_ASKED;
    if (channels < 1) channels = CAPTURE_CHANNELS_ASKED;

    // Written under client_list_lock: the capture callback takes its format
    // snapshot under the same lock, after checking that its stream is current.
    pthread_mutex_lock(&client_list_lock);
    mic_state.rate.store(rate, std::memory_order_relaxed);
    mic_state.channels.store(channels, std::memory_order_relaxed);
    mic_state.format.store(format, std::memory_order_relaxed);
    for (relay_client* c = client_list; c; c = c->next) {
        if (ring_header* ring = c->in_ring.load(std::memory_order_acquire)) {
            ring->rate.store(rate, std::memory_order_release);
            ring->burst.store(burst, std::memory_order_relaxed);
        }
    }
    pthread_mutex_unlock(&client_list_lock);
}

bool mic_attach(relay_client* c, int32_t* rate_out) {
    pthread_mutex_lock(&mic_state.lock);
    if (mic_state.opened == 0) {
        mic_state.perf_mode.store(c->perf_mode.load(std::memory_order_relaxed), std::memory_order_relaxed);
        AAudioStream* stream = nullptr;
        const aaudio_result_t r = mic_open(&stream);
        if (r != AAUDIO_OK) {
            pthread_mutex_unlock(&mic_state.lock);
            relay_log("[%d] mic open failed: %d - mic unavailable", c->id, r);
            return false;
        }
        mic_state.stream.store(stream, std::memory_order_release);
        mic_adopt_format(stream);
        mic_state.opened = 1;
    }
    pthread_mutex_unlock(&mic_state.lock);

    const int32_t rate = mic_state.rate.load(std::memory_order_relaxed);
    const uint32_t capacity = static_cast<uint32_t>(rate / IN_RING_DIVISOR);
    ring_header* ring = nullptr;
    int fd = -1;
    if (ring_create(capacity, rate, &ring, &fd) != 0) return false;
    // The capture stream's burst: the client's own output stream may run
    // another (a power-saving one a mixer period), so the ack's burst does
    // not say how the microphone's frames come.
    pthread_mutex_lock(&mic_state.lock);
    if (AAudioStream* mic = mic_state.stream.load(std::memory_order_acquire))
        ring->burst.store(AAudioStream_getFramesPerBurst(mic), std::memory_order_relaxed);
    pthread_mutex_unlock(&mic_state.lock);
    ring->active.store(1, std::memory_order_release);

    // Published complete: the capture callback may walk to this client now.
    c->in_ring_fd = fd;
    c->in_ring_capacity = capacity;
    c->in_ring.store(ring, std::memory_order_release);

    // A reopen may have adopted another rate between our read and the
    // publication, and its rewrite then missed this ring. Under the mic lock
    // the rate is the one every published ring carries from now on.
    pthread_mutex_lock(&mic_state.lock);
    const int32_t current = mic_state.rate.load(std::memory_order_relaxed);
    ring->rate.store(current, std::memory_order_release);
    pthread_mutex_unlock(&mic_state.lock);
    *rate_out = current;
    return true;
}

}  // namespace relay
