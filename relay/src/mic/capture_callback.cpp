// SPDX-License-Identifier: MIT
// AAudio's capture data callback: each captured block goes into the in ring of
// every client that holds one, then to the FIFO resampler.
//
// The in rings and the FIFO buffer have one producer: the callback holding
// mic_state.producer (core/callback_token.h), which only a callback of the
// current stream can take. The reopen worker starts a fresh stream only after
// the swap, but a callback of the old stream may still be running then: the
// in rings alone would be safe under client_list_lock, the FIFO step after it
// would not. A callback of the new stream that comes while the old one still
// produces drops its block.
#include "mic/fifo_resampler.h"
#include "ring/in_ring_produce.h"
#include "mic/mic.h"

namespace relay {

aaudio_data_callback_result_t capture_callback(AAudioStream* stream, void*, void* audio, int32_t frames) {
    if (!callback_token_take(&mic_state.producer, mic_state.stream, stream)) return AAUDIO_CALLBACK_RESULT_CONTINUE;
    const uint32_t n = frames > 0 ? static_cast<uint32_t>(frames) : 0;

    pthread_mutex_lock(&client_list_lock);
    // The reopen worker swaps the stream before it adopts the new format, and
    // adopts it under this lock: checked again here, the snapshot below
    // belongs to the stream whose buffer we hold.
    AAudioStream* current = mic_state.stream.load(std::memory_order_acquire);
    if (current != stream && current != nullptr) {
        pthread_mutex_unlock(&client_list_lock);
        callback_token_give(&mic_state.producer);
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
    callback_token_give(&mic_state.producer);
    return AAUDIO_CALLBACK_RESULT_CONTINUE;
}

}  // namespace relay
