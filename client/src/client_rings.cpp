// SPDX-License-Identifier: MIT
// Ring side of the C API: writes, reads, waits and statistics.
#include <algorithm>
#include <ctime>

#include "client_handle.h"
#include "ring_wait.h"

using namespace velmora;

namespace {

// Carries out the calls that work on the mapped rings, without using the socket. They check the
// handle and, for capture, that an in ring is mapped, then leave the index work to RingAccess. The
// fill goal ties writing to waiting: velmora_client_write_to_goal stops at it, and
// VELMORA_WAIT_OUT_BELOW_GOAL sleeps until the fill is under it, so a writer can alternate the
// two. The LOW goal keeps state in the handle, which the write calls start.
constexpr int32_t kFallbackBurst = 192; // frames, when the header has no usable burst

void fill_stats(const RingAccess &ring, velmora_ring_stats *out) {
    RingSnapshot s = ring.snapshot();
    out->capacity = ring.capacity();
    out->rate = s.rate;
    out->write_index = s.write_index;
    out->read_index = s.read_index;
    out->fill = s.fill;
    out->wake_seq = s.wake_seq;
    out->closed = s.closed;
    out->active = s.active;
    out->target_fill = s.target_fill;
    out->device_buffer = s.device_buffer;
    out->burst = s.burst;
    out->underruns = s.underruns;
    out->callbacks = s.callbacks;
}

// The monotonic clock keeps a change of the wall clock from stretching or cutting the goal's quiet
// times.
int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// Without the fallback, a header burst of 0 would make the default floor 0 as well; with it the
// floor is 2 * 192 = 384 frames, 8 ms at 48000 Hz.
int64_t effective_burst(const RingAccess &ring) {
    int32_t burst = ring.burst();
    return burst > 0 ? burst : kFallbackBurst;
}

// The relay's target, at least the floor (two bursts unless the options say
// otherwise).
int64_t target_goal(const velmora_client &c) {
    const RingAccess &ring = c.out.access;
    int64_t floor = c.fill_floor_frames;
    if (floor == 0) floor = 2 * effective_burst(ring);
    // With a burst of 192 and no floor given, a target of 200 yields 384 and a target of 960
    // yields 960. A negative floor loses to any target from 0 up, which is how it means "no
    // floor".
    return std::max<int64_t>(ring.target_fill(), floor);
}

uint32_t fill_goal(const velmora_client &c) {
    int64_t goal = c.fill_goal == VELMORA_FILL_GOAL_LOW
                       ? std::max<int64_t>(c.low_goal.frames(c.out.access, monotonic_ns()), c.fill_floor_frames)
                       : target_goal(c);
    // Clamping comes last, so neither the target nor the floor can ask for more than the ring may
    // hold: 20000 becomes 11296 for a capacity of 12000. The lower bound keeps a negative goal
    // from turning into a huge unsigned one.
    return static_cast<uint32_t>(std::clamp<int64_t>(goal, 0, c.out.access.max_fill()));
}

// Called by the writes: the first one fixes the base of the LOW goal.
void note_write(const velmora_client &c) {
    if (c.fill_goal == VELMORA_FILL_GOAL_LOW) c.low_goal.start(c.out.access);
}

} // namespace

extern "C" int velmora_client_ack(const velmora_client *c, velmora_ack_info *info) {
    if (!c || !info) return VELMORA_ERROR_INVALID_ARGUMENT;
    info->status = c->ack.status;
    info->sample_rate = c->ack.sample_rate;
    info->frames_per_burst = c->ack.frames_per_burst;
    info->buffer_frames = c->ack.buffer_frames;
    info->out_capacity = c->ack.out_capacity;
    info->in_capacity = c->ack.in_capacity;
    info->in_rate = c->ack.in_rate;
    info->mic_status = c->ack.mic_status;
    return VELMORA_OK;
}

extern "C" int velmora_client_out_stats(const velmora_client *c, velmora_ring_stats *stats) {
    if (!c || !stats) return VELMORA_ERROR_INVALID_ARGUMENT;
    fill_stats(c->out.access, stats);
    return VELMORA_OK;
}

extern "C" int velmora_client_in_stats(const velmora_client *c, velmora_ring_stats *stats) {
    if (!c || !stats) return VELMORA_ERROR_INVALID_ARGUMENT;
    if (!c->in.access.valid()) return VELMORA_ERROR_NO_IN_RING;
    fill_stats(c->in.access, stats);
    return VELMORA_OK;
}

extern "C" int64_t velmora_client_latency_frames(const velmora_client *c) {
    if (!c) return VELMORA_ERROR_INVALID_ARGUMENT;
    int32_t device = c->out.access.device_buffer();
    // A negative device buffer counts as 0, so a negative result can only be the error code.
    return int64_t{c->out.access.fill()} + std::max(device, 0);
}

extern "C" uint32_t velmora_client_out_room(const velmora_client *c) {
    return c ? c->out.access.free_room() : 0;
}

extern "C" uint32_t velmora_ring_max_fill(uint32_t capacity) { return ring_max_fill(capacity); }

extern "C" uint32_t velmora_client_fill_goal(const velmora_client *c) {
    return c ? fill_goal(*c) : 0;
}

extern "C" int32_t velmora_client_write(velmora_client *c, const float *frames, uint32_t frame_count) {
    if (!c || (!frames && frame_count)) return VELMORA_ERROR_INVALID_ARGUMENT;
    if (c->out.access.closed()) return VELMORA_ERROR_CLOSED;
    // Comes before the copy, so the LOW base is taken before this call's frames are published. It
    // also runs when no frame fits.
    note_write(*c);
    return static_cast<int32_t>(c->out.access.produce(frames, frame_count, c->out.access.max_fill()));
}

extern "C" int32_t velmora_client_write_to_goal(velmora_client *c, const float *frames, uint32_t frame_count) {
    if (!c || (!frames && frame_count)) return VELMORA_ERROR_INVALID_ARGUMENT;
    if (c->out.access.closed()) return VELMORA_ERROR_CLOSED;
    note_write(*c);
    // The goal is computed after note_write, so even the first write sees a started LOW state.
    // With a goal of 768 and 500 frames queued, at most 268 are taken.
    return static_cast<int32_t>(c->out.access.produce(frames, frame_count, fill_goal(*c)));
}

extern "C" int32_t velmora_client_in_available(const velmora_client *c) {
    if (!c) return VELMORA_ERROR_INVALID_ARGUMENT;
    if (!c->in.access.valid()) return VELMORA_ERROR_NO_IN_RING;
    return static_cast<int32_t>(c->in.access.fill());
}

extern "C" int32_t velmora_client_in_rate(const velmora_client *c) {
    if (!c) return VELMORA_ERROR_INVALID_ARGUMENT;
    if (!c->in.access.valid()) return VELMORA_ERROR_NO_IN_RING;
    // Read from the ring, since c->ack.in_rate keeps the value from connecting and would miss a
    // later change of format.
    return c->in.access.rate();
}

extern "C" int32_t velmora_client_read(velmora_client *c, float *frames, uint32_t max_frames) {
    if (!c || (!frames && max_frames)) return VELMORA_ERROR_INVALID_ARGUMENT;
    if (!c->in.access.valid()) return VELMORA_ERROR_NO_IN_RING;
    // Frames already captured stay readable after a release; only an empty
    // released ring is reported as closed.
    uint32_t n = c->in.access.consume(frames, max_frames);
    // A request for 0 frames also gives n == 0 but says nothing about the ring, hence the test of
    // max_frames.
    if (n == 0 && max_frames && c->in.access.closed()) return VELMORA_ERROR_CLOSED;
    return static_cast<int32_t>(n);
}

extern "C" int velmora_client_wait(velmora_client *c, int what, uint32_t n, int32_t timeout_ms) {
    if (!c) return VELMORA_ERROR_INVALID_ARGUMENT;
    const RingAccess &out = c->out.access;
    switch (what) {
    case VELMORA_WAIT_OUT_ROOM: {
        // 0 is raised to 1, as a wait for no room would end at once. A larger n is cut to
        // max_fill, the room of an empty ring; beyond that the condition could never hold.
        uint32_t want = std::clamp<uint32_t>(n, 1, out.max_fill());
        return wait_on_ring(out, timeout_ms, [&] { return out.free_room() >= want; });
    }
    case VELMORA_WAIT_OUT_BELOW_GOAL:
        // The goal is worked out anew at each look, because the relay's target may move while this
        // sleeps.
        return wait_on_ring(out, timeout_ms, [&] { return out.fill() < fill_goal(*c); });
    case VELMORA_WAIT_OUT_FILL_AT_MOST:
        return wait_on_ring(out, timeout_ms, [&] { return out.fill() <= n; });
    case VELMORA_WAIT_IN_FRAMES: {
        const RingAccess &in = c->in.access;
        if (!in.valid()) return VELMORA_ERROR_NO_IN_RING;
        uint32_t want = std::clamp<uint32_t>(n, 1, in.capacity());
        return wait_on_ring(in, timeout_ms, [&] { return in.fill() >= want; });
    }
    default:
        return VELMORA_ERROR_INVALID_ARGUMENT;
    }
}
