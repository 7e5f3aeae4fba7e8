// AAudio's capture data callback: each captured block goes into the in ring of
// every client that holds one, then to the FIFO resampler.
#include "mic/fifo_resampler.h"
#include "ring/in_ring_produce.h"
#include "mic/mic.h"

namespace relay {

aaudio_data_callback_result_t capture_callback(AAudioStream* stream, void*, void* audio, int32_t frames) {
    AAudioStream* current = mic_state.stream.load(std::memory_order_acquire);
    if (current != stream && current != nullptr) return AAUDIO_CALLBACK_RESULT_CONTINUE;  // a replaced stream
    const uint32_t n = frames > 0 ? static_cast<uint32_t>(frames) : 0;

    pthread_mutex_lock(&client_list_lock);
    // The reopen worker swaps the stream before it adopts the new format, and
    // adopts it under this lock: checked again here, the snapshot below
    // belongs to the stream whose buffer we hold.
    current = mic_state.stream.load(std::memory_order_acquire);
    if (current != stream && current != nullptr) {
        pthread_mutex_unlock(&client_list_lock);
        return AAUDIO_CALLBACK_RESULT_CONTINUE;
    }
    const uint32_t count = mic_state.callbacks.fetch_add(1, std::memory_order_relaxed) + 1;
    const capture_format format{mic_state.rate.load(std::memory_order_relaxed),
                                mic_state.channels.load(std::memory_order_relaxed),
                                mic_state.format.load(std::memory_order_relaxed)};
    for (relay_client* c = client_list; c; c = c->next) {
        if (c->closing.load(std::memory_order_acquire)) continue;
        ring_header* ring = c->in_ring.load(std::memory_order_acquire);
        if (!ring) continue;  // still in its handshake, or no microphone
        in_ring_produce(ring, c->in_ring_capacity, audio, n, format);
        ring->callbacks.store(count, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&client_list_lock);

    if (fifo_feeder* f = mic_state.fifo.load(std::memory_order_acquire)) fifo_resample_step(f, audio, n, format);
    return AAUDIO_CALLBACK_RESULT_CONTINUE;
}

}  // namespace relay
