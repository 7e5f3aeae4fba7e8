/* SPDX-License-Identifier: MIT */
#include "step_clock.h"

#include "ring_pacing.h"

static uint64_t burst_usec(int32_t burst, uint32_t rate) {
    return frames_to_usec(burst > 0 ? burst : 192, rate ? rate : 48000);
}

void step_clock_reset(step_clock *c) {
    c->valid = 0;
    c->count = 0;
    c->at_usec = 0;
}

void step_clock_observe(step_clock *c, uint32_t callbacks, uint64_t now_usec, int32_t burst, uint32_t rate) {
    const uint64_t period = burst_usec(burst, rate);
    if (c->valid) {
        /* Carried forward on the burst grid to the count seen now. A count
         * that went back, or so far forward that the grid says nothing
         * any more, starts again. */
        const uint32_t ahead = callbacks - c->count;
        if (ahead > 1000u) c->valid = 0;
        else c->at_usec += (uint64_t)ahead * period;
    }
    if (!c->valid) {
        /* Nothing known but the bounds of this look: the middle. */
        c->valid = 1;
        c->at_usec = now_usec > period / 2 ? now_usec - period / 2 : 0;
    }
    c->count = callbacks;
    /* This callback has come by now, and the next one not yet. */
    if (c->at_usec > now_usec) c->at_usec = now_usec;
    if (now_usec > period && c->at_usec < now_usec - period) c->at_usec = now_usec - period;
}

int64_t step_clock_device_fill(const step_clock *c, uint64_t now_usec, int32_t device_buffer, int32_t burst,
                               uint32_t rate) {
    if (device_buffer <= 0) return 0;
    if (!c->valid) return device_mean_fill(device_buffer, burst);
    const uint64_t since = now_usec > c->at_usec ? now_usec - c->at_usec : 0;
    const int64_t played = (int64_t)(since * (rate ? rate : 48000) / 1000000u);
    const int64_t fill = (int64_t)device_buffer - played;
    return fill > 0 ? fill : 0;
}

uint64_t step_clock_wake_in(const step_clock *c, uint64_t now_usec, int32_t queued, uint32_t wake_fill,
                            int32_t burst, uint32_t rate) {
    const uint32_t b = burst > 0 ? (uint32_t)burst : 192u;
    const uint64_t period = burst_usec(burst, rate);
    uint64_t callbacks = 1;
    if (queued > (int32_t)wake_fill) callbacks = ((uint64_t)queued - wake_fill + b - 1) / b;
    const uint64_t at = c->at_usec + callbacks * period + period / 4;
    return at > now_usec ? at - now_usec : 0;
}
