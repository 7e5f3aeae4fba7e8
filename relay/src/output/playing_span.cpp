// SPDX-License-Identifier: MIT
#include "output/playing_span.h"

namespace relay {

namespace {
// drain_mark: 0 while not draining, else this bit with the write index of the
// last frame in the low 32 bits (any index, 0 too, stays apart from "none").
constexpr uint64_t DRAIN_MARKED = uint64_t{1} << 32;
}  // namespace

bool playing_span_counts(relay_client* c, uint32_t written) {
    if (c->first_frame_seen.load(std::memory_order_relaxed) == 0) {  // only this callback writes it
        if (written == 0) return false;  // a fresh ring's index: nothing published yet
        c->first_frame_seen.store(1, std::memory_order_relaxed);
    }
    uint64_t mark = c->drain_mark.load(std::memory_order_acquire);
    if (mark == 0) return true;
    if (static_cast<uint32_t>(mark) == written) return false;
    // Written after the drain: playing again. A drain marked meanwhile by the
    // worker stays; it is judged by the next callback.
    (void)c->drain_mark.compare_exchange_strong(mark, 0, std::memory_order_acq_rel, std::memory_order_acquire);
    return true;
}

void playing_span_drain(relay_client* c) {
    // The client published its last frame before it sent the message, and the
    // socket orders the two: this load sees that frame's index.
    const uint32_t written = c->out_ring->write_index.load(std::memory_order_acquire);
    c->drain_mark.store(DRAIN_MARKED | written, std::memory_order_release);
}

bool playing_span_draining(const relay_client* c) {
    return c->drain_mark.load(std::memory_order_acquire) != 0;
}

}  // namespace relay
