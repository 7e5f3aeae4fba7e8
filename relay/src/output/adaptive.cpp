// SPDX-License-Identifier: MIT
#include "output/adaptive.h"

#include <algorithm>
#include <cstdint>

#include "core/protocol.h"
#include "log/relay_log.h"

// Runs on the data-callback thread of the client's current stream, so: no lock,
// no allocation, and a line is formatted only when it is written. The stream
// state words are single words that output_open (a reopen) may write at the
// same time; they are relaxed atomics and no ordering between them is relied
// on. target_fill is the one word the client acts on, hence the release store.

namespace relay {

namespace {

constexpr uint32_t HEARTBEAT_EVERY = 1000;  // counted callbacks between two "hb" lines

// The client is asked to keep one more burst queued after every callback that
// found the ring short, up to ring_target_cap. It never shrinks until the next open.
void ring_target_growth(relay_client* c, AAudioStream* stream, int32_t requested, uint32_t copied) {
    const int32_t burst = AAudioStream_getFramesPerBurst(stream);
    const int64_t step = burst > 0 ? burst : requested;
    ring_header* ring = c->out_ring;
    const int32_t old_target = ring->target_fill.load(std::memory_order_relaxed);  // only we write it
    const int64_t cap = c->ring_target_cap.load(std::memory_order_relaxed);
    const int32_t new_target = static_cast<int32_t>(std::min<int64_t>(int64_t{old_target} + step, cap));
    if (new_target <= old_target) return;
    ring->target_fill.store(new_target, std::memory_order_release);
    if (verbose()) {
        relay_log("[%d] ring grow: target %d -> %d frames (short by %u)", c->id, old_target, new_target,
                  static_cast<uint32_t>(requested) - copied);
    }
}

// One step up per callback that sees a higher xrun count, however many xruns
// came since the last look.
void device_buffer_growth(relay_client* c, AAudioStream* stream, int32_t xr, int32_t burst, int32_t buf,
                          int64_t now_ns) {
    const int32_t cap = AAudioStream_getBufferCapacityInFrames(stream);
    const int64_t step = burst > 1 ? burst : 1;
    int64_t want = int64_t{buf} + step;
    const int32_t mbf = c->mbf.load(std::memory_order_relaxed);
    if (mbf > 0 && want > mbf) want = mbf;
    const int32_t grown = static_cast<int32_t>(std::min<int64_t>(want, cap));
    if (grown > buf) (void)AAudioStream_setBufferSizeInFrames(stream, grown);  // read back below

    const int64_t last_decay = c->last_decay_ns.load(std::memory_order_relaxed);
    if (c->decay && last_decay != 0 &&
        static_cast<uint64_t>(now_ns - last_decay) < c->decay_window_ns) {
        // The latest decay step went too far: stop probing below this size and
        // wait longer before the next step.
        if (grown > c->decay_floor.load(std::memory_order_relaxed)) {
            c->decay_floor.store(grown, std::memory_order_relaxed);
            relay_log("[%d] decay floor: %d frames (%d ms) - not probing below it", c->id, grown,
                      grown / RELAY_FRAMES_PER_MS);
        }
        const uint32_t backoff = c->backoff.load(std::memory_order_relaxed);
        // Doubling saturates: past 2^31 a wrapped multiplier of 0 would make the
        // quiet time 0 and let the decay step down on every callback.
        if (backoff < c->backoff_max) {
            const uint64_t doubled = 2 * uint64_t{backoff};
            c->backoff.store(doubled > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(doubled),
                             std::memory_order_relaxed);
        }
    } else if (verbose()) {
        relay_log("[%d] grow: buf %d -> %d frames (xruns %d)", c->id, buf, grown, xr);
    }

    // Also when nothing was set because the buffer is at its cap: these xruns
    // are dealt with, and the quiet time starts now.
    c->xruns_seen.store(xr, std::memory_order_relaxed);
    c->last_grow_ns.store(now_ns, std::memory_order_relaxed);
    c->out_ring->device_buffer.store(AAudioStream_getBufferSizeInFrames(stream), std::memory_order_relaxed);
}

// One burst down after a quiet time since the latest growth and the latest
// decay step, never below the open size or the learnt floor.
void device_buffer_decay(relay_client* c, AAudioStream* stream, int32_t burst, int32_t buf, int64_t now_ns) {
    const int32_t floor = std::max(c->open_buffer_frames.load(std::memory_order_relaxed),
                                   c->decay_floor.load(std::memory_order_relaxed));
    const int64_t last_grow = c->last_grow_ns.load(std::memory_order_relaxed);
    if (buf <= floor || last_grow == 0) return;

    const uint64_t quiet = c->decay_quiet_ns * c->backoff.load(std::memory_order_relaxed);
    if (static_cast<uint64_t>(now_ns - last_grow) <= quiet) return;
    const int64_t last_decay = c->last_decay_ns.load(std::memory_order_relaxed);
    if (last_decay != 0 && static_cast<uint64_t>(now_ns - last_decay) <= quiet) return;

    const int32_t shrunk = static_cast<int32_t>(std::max<int64_t>(int64_t{buf} - burst, floor));
    if (shrunk >= buf) return;
    (void)AAudioStream_setBufferSizeInFrames(stream, shrunk);  // read back below
    c->last_decay_ns.store(now_ns, std::memory_order_relaxed);
    c->out_ring->device_buffer.store(AAudioStream_getBufferSizeInFrames(stream), std::memory_order_relaxed);
    if (verbose()) relay_log("[%d] decay: buf %d -> %d frames (floor %d)", c->id, buf, shrunk, floor);
}

void device_buffer_step(relay_client* c, AAudioStream* stream, int64_t now_ns) {
    // Each read once per callback; growth and decay judge the same values.
    const int32_t xr = AAudioStream_getXRunCount(stream);
    const int32_t burst = AAudioStream_getFramesPerBurst(stream);
    const int32_t buf = AAudioStream_getBufferSizeInFrames(stream);
    // A negative count is an error of the getter, not a new xrun.
    if (xr >= 0 && xr > c->xruns_seen.load(std::memory_order_relaxed)) {
        device_buffer_growth(c, stream, xr, burst, buf, now_ns);
    } else if (c->decay && burst >= 1) {
        device_buffer_decay(c, stream, burst, buf, now_ns);
    }
}

void heartbeat(relay_client* c, AAudioStream* stream, uint32_t available) {
    if (!verbose()) return;
    // Only this callback's thread increments callbacks, so this is the value after its increment.
    const uint32_t count = c->callbacks.load(std::memory_order_relaxed);
    if (count % HEARTBEAT_EVERY != 0) return;
    const int32_t buf = AAudioStream_getBufferSizeInFrames(stream);
    const int32_t cap = AAudioStream_getBufferCapacityInFrames(stream);
    const int32_t xruns = AAudioStream_getXRunCount(stream);
    ring_header* ring = c->out_ring;
    relay_log("[%d] hb: cb=%u buf=%d cap=%d xruns=%d ring=%u/%d under=%u", c->id, count, buf, cap, xruns, available,
              ring->target_fill.load(std::memory_order_relaxed), ring->underruns.load(std::memory_order_relaxed));
}

}  // namespace

void adaptive_step(relay_client* c, AAudioStream* stream, int32_t requested, uint32_t available, uint32_t copied,
                   int64_t now_ns, bool playing) {
    if (c->adaptive && !playing) {
        // A device that glitches while the client has nothing to play: not
        // the client's latency to raise once it plays.
        const int32_t xr = AAudioStream_getXRunCount(stream);
        if (xr >= 0) c->xruns_seen.store(xr, std::memory_order_relaxed);
    } else if (c->adaptive) {
        if (static_cast<int64_t>(available) < static_cast<int64_t>(requested)) {
            ring_target_growth(c, stream, requested, copied);
        }
        device_buffer_step(c, stream, now_ns);
    }
    heartbeat(c, stream, available);
}

}  // namespace relay
