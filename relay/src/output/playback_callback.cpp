// SPDX-License-Identifier: MIT
// The data callback of a client's output stream (AAudio's real-time thread):
// drains the client's out ring into the device, counts, and adapts. Never
// blocks, never allocates; it logs only through relay_log's queue, which
// never waits.
//
// The out ring has one consumer: the callback that holds the client's
// ring_consumer token (core/callback_token.h), which only a callback of the
// current stream can take. During a reopen hand-off the fresh stream is
// started before it is swapped in, and the old one is stopped only after the
// swap: until the swap the old stream drains the ring and the fresh one plays
// silence; from the swap on it is the other way round; and a callback of the
// old stream still draining at the swap finishes before the fresh stream's
// first drain (a fresh callback that comes meanwhile plays silence).
#include <cstring>

#include "core/callback_token.h"
#include "core/clock.h"
#include "output/adaptive.h"
#include "output/output_stream.h"
#include "output/playing_span.h"

namespace relay {

namespace {
constexpr int64_t RESYNC_GAP_NS = 500000000;  // a longer pause between callbacks restarts the books

// A callback that does not hold the token: silence, no ring step, no count.
aaudio_data_callback_result_t play_silence(void* audio, int32_t frames) {
    if (frames > 0) std::memset(audio, 0, static_cast<size_t>(frames) * RING_FRAME_BYTES);
    return AAUDIO_CALLBACK_RESULT_CONTINUE;
}
}  // namespace

aaudio_data_callback_result_t playback_callback(AAudioStream* stream, void* user, void* audio, int32_t frames) {
    auto* c = static_cast<relay_client*>(user);
    // A callback that comes while the stream's pause takes effect: the ring
    // stays as the client left it, and a ring the client does not fill is no underrun.
    if (c->paused.load(std::memory_order_acquire) != 0) return play_silence(audio, frames);
    if (!callback_token_take(&c->ring_consumer, c->stream, stream)) return play_silence(audio, frames);

    // Read before the step: a frame the client writes meanwhile is judged by
    // the next callback, and a drain mark is compared with what was there.
    const bool counted = playing_span_counts(c, c->out_ring->write_index.load(std::memory_order_acquire));
    const consume_result got = out_ring_consume(c->out_ring, c->out_ring_capacity, static_cast<float*>(audio), frames);

    const int64_t now = relay_now_ns();
    const int64_t previous = c->last_callback_ns.exchange(now, std::memory_order_acq_rel);
    if (previous != 0 && static_cast<uint64_t>(now - previous) > static_cast<uint64_t>(RESYNC_GAP_NS)) {
        // Xruns of a long pause are not ours to act on, and the quiet time restarts.
        c->xruns_seen.store(AAudioStream_getXRunCount(stream), std::memory_order_relaxed);
        c->last_grow_ns.store(now, std::memory_order_relaxed);
    }

    const uint32_t count = c->callbacks.fetch_add(1, std::memory_order_relaxed) + 1;
    c->out_ring->callbacks.store(count, std::memory_order_relaxed);
    if (counted && static_cast<int64_t>(got.available) < static_cast<int64_t>(frames)) {
        c->out_ring->underruns.fetch_add(1, std::memory_order_relaxed);
    }

    adaptive_step(c, stream, frames, got.available, got.copied, now, counted);
    callback_token_give(&c->ring_consumer);
    return AAUDIO_CALLBACK_RESULT_CONTINUE;
}

}  // namespace relay
