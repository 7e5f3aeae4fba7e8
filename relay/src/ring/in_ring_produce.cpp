// SPDX-License-Identifier: MIT
#include "ring/in_ring_produce.h"

namespace relay {

void in_ring_produce(ring_header* ring, uint32_t capacity, const void* audio, uint32_t n, const capture_format& f) {
    // write_index is the relay's word, but it lives in the client's shared
    // memory, so the client can overwrite it: each slot below is taken modulo
    // capacity and at most n frames are written, whatever value is read.
    // The fill is kept within ring_max_fill, not the capacity: across the
    // index wrap a slot comes round sooner than a whole ring (9600 frames at
    // 48 kHz hold 4096 there). A fill beyond it is the client's own doing
    // (read_index is its word) and leaves no room.
    const uint32_t w = ring->write_index.load(std::memory_order_relaxed);
    const uint32_t r = ring->read_index.load(std::memory_order_acquire);
    const uint32_t limit = ring_max_fill(capacity);
    const uint32_t fill = w - r;
    const uint32_t free = fill < limit ? limit - fill : 0;
    // A ring of no slots (a capture rate below 5 Hz) takes nothing, whatever
    // the client wrote into read_index.
    const uint32_t put = capacity == 0 ? 0 : (free < n ? free : n);

    float* area = ring_frames(ring);
    for (uint32_t i = 0; i < put; ++i) {
        const uint32_t slot = (w + i) % capacity;
        capture_frame(audio, i, f, &area[static_cast<size_t>(slot) * RING_CHANNELS],
                      &area[static_cast<size_t>(slot) * RING_CHANNELS + 1]);
    }
    ring->write_index.store(w + put, std::memory_order_release);
    ring_wake(ring);
    if (free < n) ring->underruns.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace relay
