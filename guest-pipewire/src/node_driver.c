/* SPDX-License-Identifier: MIT */
#include "node_driver.h"

#include <time.h>

#include <spa/utils/defs.h>

/* The DLL starts wide, to lock on quickly, and narrows every second. */
#define DLL_NARROW_PERIOD_NS SPA_NSEC_PER_SEC

/* Keeps a one-shot timer on the data loop that starts graph cycles while the stream is the driver.
   State changes from the main thread go through blocking invokes, so the timer, clock pointers and
   DLL are touched in the data thread alone. Each change re-evaluates whether to drive and may
   start the timer; each wake then measures the ring, corrects the period, fills in the clock,
   triggers the stream and arms the next wake. The init call must come first, as the others use the
   loop it stores. */
static uint64_t now_ns(void)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	return SPA_TIMESPEC_TO_NSEC(&ts);
}

double node_driver_max_error(uint32_t quantum)
{
	return SPA_MAX(256.0, (double)quantum);
}

static void arm(struct node_driver *d, uint64_t when)
{
	struct timespec ts;
	if (when == 0) {
		ts.tv_sec = 0;
		ts.tv_nsec = 0;
	} else {
		ts.tv_sec = when / SPA_NSEC_PER_SEC;
		ts.tv_nsec = when % SPA_NSEC_PER_SEC;
	}
	/* The time is absolute and there is no interval, so the timer fires once and every wake has to
	   arm the next one. */
	pw_loop_update_timer(d->data_loop, d->timer, &ts, NULL, true);
}

static bool may_drive(struct node_driver *d)
{
	return d->streaming && d->position != NULL && d->clock != NULL && pw_stream_is_driving(d->stream);
}

static void on_timeout(void *data, uint64_t expirations)
{
	struct node_driver *d = data;
	/* Returning without arming ends the chain of wakes; clearing running lets a later
	   re-evaluation start it again. */
	if (!may_drive(d)) {
		d->running = false;
		return;
	}
	const uint64_t now = now_ns();
	uint32_t quantum = d->position->clock.duration;
	uint32_t rate = d->position->clock.rate.denom;
	if (quantum == 0)
		quantum = 1024;
	if (rate == 0)
		rate = 48000;

	double err = 0.0;
	int64_t delay = 0;
	const bool measured = d->ops->measure(d->ops_data, quantum, &err, &delay);
	double corr = 1.0;
	if (measured) {
		/* The bandwidth is computed for one quantum, and old loop state says nothing about a ring
		   that was away, so either change restarts the DLL. */
		if (!d->measuring || d->dll_quantum != quantum) {
			spa_dll_init(&d->dll);
			spa_dll_set_bw(&d->dll, SPA_DLL_BW_MAX, quantum, rate);
			d->dll_quantum = quantum;
			d->bw_time = now;
		} else if (now - d->bw_time > DLL_NARROW_PERIOD_NS && d->dll.bw > SPA_DLL_BW_MIN) {
			spa_dll_set_bw(&d->dll, SPA_MAX(d->dll.bw / 2.0, SPA_DLL_BW_MIN), quantum, rate);
			d->bw_time = now;
		}
		const double max_err = node_driver_max_error(quantum);
		corr = spa_dll_update(&d->dll, SPA_CLAMP(err, -max_err, max_err));
	}
	d->measuring = measured;

	const uint64_t period = (uint64_t)quantum * SPA_NSEC_PER_SEC / rate;
	/* Counting from the scheduled time rather than the actual wake keeps wake-up delays from
	   adding up. At 1024/48000 a period is about 21.33 ms, so a wake up to 42.67 ms late still
	   keeps the timeline. */
	uint64_t nsec = d->next_time;
	/* Woken far too late (a stalled machine, a freshly started timer):
	 * the timeline starts again from now rather than racing to catch up. */
	if (nsec == 0 || now > nsec + 2 * period || nsec > now + 2 * period)
		nsec = now;
	/* A ring too full gives corr below 1 and a longer wait: with 1024/48000 and corr 0.999, about
	   21.355 ms instead of 21.333. */
	d->next_time = nsec + (uint64_t)((double)quantum / corr * (double)SPA_NSEC_PER_SEC / rate);

	d->clock->nsec = nsec;
	d->clock->position += quantum;
	d->clock->duration = quantum;
	d->clock->delay = delay;
	d->clock->rate_diff = corr;
	d->clock->next_nsec = d->next_time;

	/* The clock is filled in before this, so the cycle started here sees its new values. */
	pw_stream_trigger_process(d->stream);
	arm(d, d->next_time);
}

/* Data thread: starts the timer when the node became the driver of a
 * running graph; a timer no longer wanted stops at its next wake. */
static int do_reevaluate(struct spa_loop *loop, bool async, uint32_t seq, const void *data, size_t size,
			 void *user_data)
{
	struct node_driver *d = user_data;
	if (!d->running && may_drive(d)) {
		d->running = true;
		/* Zero makes the first wake take its own time as the start of the timeline. */
		d->next_time = 0;
		d->measuring = false;
		arm(d, now_ns());
	}
	return 0;
}

struct io_update {
	uint32_t id;
	void *area;
};

static int do_set_io(struct spa_loop *loop, bool async, uint32_t seq, const void *data, size_t size,
		     void *user_data)
{
	struct node_driver *d = user_data;
	const struct io_update *u = data;
	/* Position, clock and streaming can arrive in any order, so each setter re-evaluates and the
	   last one starts the timer. */
	if (u->id == SPA_IO_Position)
		d->position = u->area;
	else if (u->id == SPA_IO_Clock)
		d->clock = u->area;
	return do_reevaluate(loop, async, seq, NULL, 0, user_data);
}

static int do_set_streaming(struct spa_loop *loop, bool async, uint32_t seq, const void *data, size_t size,
			    void *user_data)
{
	struct node_driver *d = user_data;
	d->streaming = *(const bool *)data;
	return do_reevaluate(loop, async, seq, NULL, 0, user_data);
}

static int do_add_timer(struct spa_loop *loop, bool async, uint32_t seq, const void *data, size_t size,
			void *user_data)
{
	struct node_driver *d = user_data;
	d->timer = pw_loop_add_timer(d->data_loop, on_timeout, d);
	return d->timer ? 0 : -errno;
}

static int do_remove_timer(struct spa_loop *loop, bool async, uint32_t seq, const void *data, size_t size,
			   void *user_data)
{
	struct node_driver *d = user_data;
	if (d->timer)
		pw_loop_destroy_source(d->data_loop, d->timer);
	d->timer = NULL;
	d->running = false;
	d->position = NULL;
	d->clock = NULL;
	return 0;
}

int node_driver_init(struct node_driver *d, struct pw_context *context, struct pw_stream *stream,
		     const struct node_driver_ops *ops, void *ops_data)
{
	spa_zero(*d);
	d->data_loop = pw_data_loop_get_loop(pw_context_get_data_loop(context));
	d->stream = stream;
	d->ops = ops;
	d->ops_data = ops_data;
	spa_dll_init(&d->dll);
	/* Sources of the data loop are made in its own thread. */
	return pw_loop_invoke(d->data_loop, do_add_timer, 0, NULL, 0, true, d);
}

void node_driver_clear(struct node_driver *d)
{
	if (d->data_loop)
		pw_loop_invoke(d->data_loop, do_remove_timer, 0, NULL, 0, true, d);
}

void node_driver_io_changed(struct node_driver *d, uint32_t id, void *area, uint32_t size)
{
	if (id != SPA_IO_Position && id != SPA_IO_Clock)
		return;
	/* An area too small for its struct counts as removed, which stops the driving. */
	if (id == SPA_IO_Position && size < sizeof(struct spa_io_position))
		area = NULL;
	if (id == SPA_IO_Clock && size < sizeof(struct spa_io_clock))
		area = NULL;
	struct io_update u = { id, area };
	pw_loop_invoke(d->data_loop, do_set_io, 0, &u, sizeof(u), true, d);
}

void node_driver_set_streaming(struct node_driver *d, bool streaming)
{
	pw_loop_invoke(d->data_loop, do_set_streaming, 0, &streaming, sizeof(streaming), true, d);
}
