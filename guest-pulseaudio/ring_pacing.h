/* SPDX-License-Identifier: MIT */
/* The arithmetic of the sink's and the source's I/O threads, on ring
 * indices and frame counts at the relay's rate: how full to keep the out
 * ring, when to wake, what may be rewound, what the latency is. No state,
 * no PulseAudio: the I/O threads call it with what the ring header says. */
#ifndef VELMORA_RING_PACING_H
#define VELMORA_RING_PACING_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The relay's device consumes a burst per callback: the I/O thread wakes
 * right after the callback that leaves two bursts queued (one at the
 * floor), and refills to the goal. */
typedef struct sink_plan {
    uint32_t goal;       /* frames to have queued after a refill */
    uint32_t wake_fill;  /* wake when no more than this is queued */
} sink_plan;

/* The smallest goal: two bursts. Woken just after a callback, the thread
 * finds one burst queued, which the next callback takes: the refill has a
 * burst's time, and one late wake-up costs nothing until the one after. */
uint32_t sink_min_goal(int32_t burst);

/* For a requested latency (frames from render to ear), the device buffer
 * the relay reports and its burst, in a ring of `capacity` frames. */
sink_plan sink_plan_for(uint32_t requested, int32_t device_buffer, int32_t burst, uint32_t capacity);

/* The device buffer to ask the relay for, ms, when the sink's latency in
 * force is `requested_usec`: half of it once that half is 80 ms or more (the
 * relay then serves the sink in power saving mode, 20 ms bursts that let the
 * phone sleep, and the ring keeps the other half), else `low_ms`, the
 * low-latency default. */
int32_t sink_device_wish_ms(uint64_t requested_usec, int32_t low_ms);

/* Frames the relay will not touch before they could be rewritten: the
 * queued ones past the next two bursts. `queued` may be negative (the relay
 * read past the writer's position after a rewind). */
uint32_t sink_rewindable(int32_t queued, int32_t burst);

/* The device's mean fill: it is topped up to its buffer at each callback
 * and drains a burst before the next. */
int64_t device_mean_fill(int32_t device_buffer, int32_t burst);

/* A frame rendered now reaches the ear after the queued ring frames and
 * what the device holds. */
int64_t sink_latency_frames(int32_t queued, int32_t device_buffer, int32_t burst);

/* The capture side: frames in the in ring plus the half burst a capture
 * device holds on average before its next callback. */
int64_t source_latency_frames(int32_t available, int32_t burst);

/* How long until `frames` more frames pass at `rate`, in microseconds. */
uint64_t frames_to_usec(int64_t frames, uint32_t rate);

#ifdef __cplusplus
}
#endif

#endif
