/* SPDX-License-Identifier: MIT */
#include "ring_pacing.h"

#include <stdint.h>

static uint32_t burst_or_default(int32_t burst) { return burst > 0 ? (uint32_t)burst : 192u; }

uint32_t sink_min_goal(int32_t burst) { return 2 * burst_or_default(burst); }

sink_plan sink_plan_for(uint32_t requested, int32_t device_buffer, int32_t burst, uint32_t capacity) {
    const uint32_t b = burst_or_default(burst);
    const uint32_t device = device_buffer > 0 ? (uint32_t)device_buffer : 0;
    uint32_t goal = requested > device ? requested - device : 0;
    const uint32_t lowest = sink_min_goal(burst);
    /* A burst of room stays free so that the writer never waits for it. */
    const uint32_t highest = capacity > lowest + b ? capacity - b : lowest;
    if (goal < lowest) goal = lowest;
    if (goal > highest) goal = highest;
    /* Two bursts left, or one at the floor: the wake-up follows the
     * callback that leaves that much, so the refill has the next burst's
     * time (and the one after, above the floor) before the ring runs dry. */
    const uint32_t wake = goal >= 3 * b ? 2 * b : goal - b;
    sink_plan p = {.goal = goal, .wake_fill = wake};
    return p;
}

int32_t sink_device_wish_ms(uint64_t requested_usec, int32_t low_ms) {
    const uint64_t half_ms = requested_usec / 2000;
    if (half_ms < 80) return low_ms;
    return half_ms > INT32_MAX ? INT32_MAX : (int32_t)half_ms;
}

uint32_t sink_rewindable(int32_t queued, int32_t burst) {
    const int64_t keep = 2 * (int64_t)burst_or_default(burst);
    return queued > keep ? (uint32_t)(queued - keep) : 0;
}

int64_t device_mean_fill(int32_t device_buffer, int32_t burst) {
    if (device_buffer <= 0) return 0;
    const int64_t b = burst > 0 ? burst : 0;
    const int64_t mean = (int64_t)device_buffer - b / 2;
    return mean > 0 ? mean : 0;
}

int64_t sink_latency_frames(int32_t queued, int32_t device_buffer, int32_t burst) {
    return (queued > 0 ? queued : 0) + device_mean_fill(device_buffer, burst);
}

int64_t source_latency_frames(int32_t available, int32_t burst) {
    return (available > 0 ? available : 0) + (burst > 0 ? burst / 2 : 0);
}

uint64_t frames_to_usec(int64_t frames, uint32_t rate) {
    if (frames <= 0 || rate == 0) return 0;
    return (uint64_t)frames * 1000000u / rate;
}
