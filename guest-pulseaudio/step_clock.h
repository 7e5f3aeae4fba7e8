/* SPDX-License-Identifier: MIT */
/* Where the relay's device is between two of its callbacks, from the ring
 * header's callback count seen at the I/O thread's own looks.
 *
 * The device is topped up to its buffer at each callback and drains a
 * burst before the next: a frame queued in the ring now reaches the ear
 * after the ring's frames plus what the device holds at this moment, which
 * runs from the whole buffer down to the buffer less a burst. A mean of the
 * two is right only on average over the callback's phase, and the moments
 * PulseAudio asks are not spread evenly over it (its clients write and ask
 * right after the sink rendered, which follows a callback): libpulse's
 * smoother, fitting a line through a sawtooth sampled that way, went off by
 * several milliseconds. So the sink keeps the time of the latest callback:
 * a count seen at time t means that callback came no later than t and the
 * next one not yet, which bounds it to (t - burst, t]; the estimate is kept
 * inside the bounds of every look. No state but this, no PulseAudio. */
#ifndef VELMORA_STEP_CLOCK_H
#define VELMORA_STEP_CLOCK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct step_clock {
    int valid;
    uint32_t count;      /* the callback count the estimate belongs to */
    uint64_t at_usec;    /* when that callback is estimated to have come */
} step_clock;

/* Forgets the estimate (a new connection, a new stream). */
void step_clock_reset(step_clock *c);

/* One look at the ring header: `callbacks` read at `now_usec` (monotonic),
 * bursts of `burst` frames at `rate`. */
void step_clock_observe(step_clock *c, uint32_t callbacks, uint64_t now_usec, int32_t burst, uint32_t rate);

/* Frames the device holds at `now_usec`: the buffer less what it played
 * since the latest callback (at least the buffer less a burst while the
 * next callback is due; never below zero). Without an estimate, the mean
 * fill (the buffer less half a burst). */
int64_t step_clock_device_fill(const step_clock *c, uint64_t now_usec, int32_t device_buffer, int32_t burst,
                               uint32_t rate);

/* Microseconds from `now_usec` until a quarter burst after the callback
 * that leaves no more than `wake_fill` of the `queued` frames (at least the
 * next one): then the refill starts right after the device took its burst.
 * 0 when that time has passed (a callback later than the estimate). */
uint64_t step_clock_wake_in(const step_clock *c, uint64_t now_usec, int32_t queued, uint32_t wake_fill,
                            int32_t burst, uint32_t rate);

#ifdef __cplusplus
}
#endif

#endif
