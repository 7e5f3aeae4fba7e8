/* SPDX-License-Identifier: MIT */
#include "sink_node.h"

#include <stdio.h>
#include <stdlib.h>

#include <spa/utils/dll.h>
#include <spa/utils/result.h>

#include "node_driver.h"
#include "stream_params.h"

#define FRAME_BYTES (VELMORA_CHANNELS * sizeof(float))
/* Half a millisecond: a quarter of what a client may be told wrong. */
#define LATENCY_ANNOUNCE_STEP 24u

struct sink_node {
	struct pw_context *context;
	struct relay_link *link;
	struct pw_stream *stream;
	struct spa_hook listener;
	struct node_driver driver;
	bool driver_ready;

	/* main thread */
	uint32_t announced_latency;
	uint32_t shown_quantum, shown_latency;
	uint32_t report_ticks;    /* latency updates since the last follower report */

	/* written by the data thread, read by the main thread: the frames
	 * between the graph's output and the ear as the ring runs now */
	uint32_t rt_latency;
	uint32_t rt_quantum;      /* frames the last cycle wrote */
	/* While following: the rate asked of the resampler, now and its
	 * extremes since the node began to follow, in parts per million off
	 * 1 (words of their own, each written whole without a lock). */
	int32_t rt_follow_ppm, rt_follow_least_ppm, rt_follow_most_ppm;
	uint32_t rt_follow_fill;
	uint32_t rt_following;

	/* data thread */
	double fill_mean;         /* the ring's fill when cycles write, smoothed */
	bool fill_mean_valid;
	struct spa_io_rate_match *rate_match;
	struct spa_dll follow_dll;
	bool following;
	bool follow_began;
	uint32_t follow_frames;   /* since the DLL's bandwidth last changed */
	int32_t follow_least, follow_most;
};

/* What the ring should hold when a cycle starts: the relay's fill goal,
 * and never less than two device bursts, since the relay takes a whole
 * burst at a time and the graph's cycle takes a moment to write. */
static uint32_t ring_level(velmora_client *c, const velmora_ring_stats *st)
{
	uint32_t level = velmora_client_fill_goal(c);
	uint32_t two_bursts = st->burst > 0 ? 2u * (uint32_t)st->burst : 0;
	return SPA_MIN(SPA_MAX(level, two_bursts), st->capacity);
}

/* Silence queued up to `level`: a new connection starts with its level, so
 * that the relay's first callbacks find frames while the graph's first
 * cycle runs; a node that begins to follow tops the ring up to the
 * follower's level at once rather than have the resampler make up for it
 * (a swing of several thousand ppm that the DLL then needs seconds to
 * unwind). */
static void pad_to(velmora_client *c, velmora_ring_stats *st, uint32_t level)
{
	if (st->fill >= level)
		return;
	uint32_t n = level - st->fill;
	if (velmora_client_stage(c, st->write_index, NULL, n) >= 0 &&
	    velmora_client_publish(c, st->write_index + n) == 0) {
		st->write_index += n;
		st->fill += n;
	}
}

/* The device's mean fill: the relay tops it up to its buffer at each
 * callback and it drains a burst before the next, so a frame queued behind
 * the ring waits half a burst less than the whole buffer on average. */
static int64_t device_mean_fill(const velmora_ring_stats *st)
{
	if (st->device_buffer <= 0)
		return 0;
	int64_t mean = (int64_t)st->device_buffer - SPA_MAX(st->burst, 0) / 2;
	return SPA_MAX(mean, 0);
}

/* What a frame written in a cycle waits: the ring's fill when the cycle
 * writes and the device's mean fill. The fill is smoothed over cycles: it
 * steps by a burst at each of the relay's callbacks, and where a cycle
 * falls among them differs from one to the next. */
#define FILL_MEAN_WEIGHT (1.0 / 16.0)
static void publish_latency(struct sink_node *s, uint32_t fill_at_write, const velmora_ring_stats *st)
{
	if (!s->fill_mean_valid)
		s->fill_mean = fill_at_write;
	else
		s->fill_mean += ((double)fill_at_write - s->fill_mean) * FILL_MEAN_WEIGHT;
	s->fill_mean_valid = true;
	uint32_t frames = (uint32_t)(s->fill_mean + 0.5) + (uint32_t)device_mean_fill(st);
	__atomic_store_n(&s->rt_latency, frames, __ATOMIC_RELAXED);
}

static velmora_client *rt_client(struct sink_node *s, velmora_ring_stats *st)
{
	bool fresh = false;
	velmora_client *c = relay_link_rt_client(s->link, &fresh);
	if (c == NULL)
		return NULL;
	if (velmora_client_out_stats(c, st) < 0 || st->closed) {
		relay_link_rt_lost(s->link);
		return NULL;
	}
	if (fresh) {
		pad_to(c, st, ring_level(c, st));
		s->following = false;
		s->fill_mean_valid = false;
	}
	return c;
}

static bool measure(void *data, uint32_t quantum, double *err, int64_t *delay)
{
	struct sink_node *s = data;
	velmora_ring_stats st;
	velmora_client *c = rt_client(s, &st);
	if (c == NULL)
		return false;
	*err = (double)st.fill - (double)ring_level(c, &st);
	*delay = (int64_t)st.fill + device_mean_fill(&st);
	publish_latency(s, st.fill, &st);
	return true;
}

static const struct node_driver_ops driver_ops = {
	.measure = measure,
};

/* Another node drives: resample so that the ring stays at its level. */
static void follow(struct sink_node *s, velmora_client *c, velmora_ring_stats *st, uint32_t frames)
{
	if (s->rate_match == NULL)
		return;
	const uint32_t period = SPA_MAX(frames, 64u);
	/* Wide at first, to reach the level within a second or two, then
	 * halved every second of audio down to the narrowest, as the driver's
	 * DLL does. */
	/* A quantum above the driving level: the other driver's cycles come
	 * at any phase of the relay's callbacks, and with their own jitter. */
	const uint32_t level = SPA_MIN(ring_level(c, st) + frames, st->capacity);
	if (!s->following) {
		pad_to(c, st, level);
		spa_dll_init(&s->follow_dll);
		spa_dll_set_bw(&s->follow_dll, SPA_DLL_BW_MAX, period, VELMORA_SAMPLE_RATE);
		s->follow_frames = 0;
		s->following = true;
	} else if ((s->follow_frames += frames) >= VELMORA_SAMPLE_RATE && s->follow_dll.bw > SPA_DLL_BW_MIN) {
		spa_dll_set_bw(&s->follow_dll, SPA_MAX(s->follow_dll.bw / 2.0, SPA_DLL_BW_MIN), period,
			       VELMORA_SAMPLE_RATE);
		s->follow_frames = 0;
	}
	const double max_err = node_driver_max_error(frames);
	publish_latency(s, st->fill, st);
	double err = (double)level - (double)st->fill;
	double corr = spa_dll_update(&s->follow_dll, SPA_CLAMP(err, -max_err, max_err));
	SPA_FLAG_SET(s->rate_match->flags, SPA_IO_RATE_MATCH_FLAG_ACTIVE);
	s->rate_match->rate = 1.0 / corr;

	const int32_t ppm = (int32_t)SPA_CLAMP((s->rate_match->rate - 1.0) * 1e6, -1e9, 1e9);
	if (!s->follow_began) {
		s->follow_least = s->follow_most = ppm;
		s->follow_began = true;
	}
	s->follow_least = SPA_MIN(s->follow_least, ppm);
	s->follow_most = SPA_MAX(s->follow_most, ppm);
	__atomic_store_n(&s->rt_follow_ppm, ppm, __ATOMIC_RELAXED);
	__atomic_store_n(&s->rt_follow_least_ppm, s->follow_least, __ATOMIC_RELAXED);
	__atomic_store_n(&s->rt_follow_most_ppm, s->follow_most, __ATOMIC_RELAXED);
	__atomic_store_n(&s->rt_follow_fill, st->fill, __ATOMIC_RELAXED);
	__atomic_store_n(&s->rt_following, 1u, __ATOMIC_RELAXED);
}

static void on_process(void *data)
{
	struct sink_node *s = data;
	struct pw_buffer *b = pw_stream_dequeue_buffer(s->stream);
	if (b == NULL)
		return;
	struct spa_data *d = &b->buffer->datas[0];
	velmora_ring_stats st;
	velmora_client *c = rt_client(s, &st);
	if (c != NULL && d->data != NULL && d->chunk != NULL) {
		uint32_t offs = SPA_MIN(d->chunk->offset, d->maxsize);
		uint32_t size = SPA_MIN(d->chunk->size, d->maxsize - offs);
		uint32_t frames = size / FRAME_BYTES;
		__atomic_store_n(&s->rt_quantum, frames, __ATOMIC_RELAXED);
		if (pw_stream_is_driving(s->stream)) {
			if (s->following)
				__atomic_store_n(&s->rt_following, 0u, __ATOMIC_RELAXED);
			s->following = false;
			s->follow_began = false;
		} else
			follow(s, c, &st, frames);
		/* What does not fit is dropped: the ring is full only when the
		 * relay stopped reading, and then it has no use for more. */
		if (velmora_client_write(c, SPA_PTROFF(d->data, offs, const float), frames) < 0)
			relay_link_rt_lost(s->link);
	}
	pw_stream_queue_buffer(s->stream, b);
}

static void on_io_changed(void *data, uint32_t id, void *area, uint32_t size)
{
	struct sink_node *s = data;
	if (id == SPA_IO_RateMatch)
		s->rate_match = size >= sizeof(struct spa_io_rate_match) ? area : NULL;
	if (s->driver_ready)
		node_driver_io_changed(&s->driver, id, area, size);
}

static void on_state_changed(void *data, enum pw_stream_state old, enum pw_stream_state state, const char *error)
{
	struct sink_node *s = data;
	if (state == PW_STREAM_STATE_ERROR)
		pw_log_error("velmora: sink stream error: %s", error ? error : "unknown");
	/* The relay first, so that the first cycle finds it. */
	relay_link_set_wanted(s->link, state == PW_STREAM_STATE_STREAMING);
	if (s->driver_ready)
		node_driver_set_streaming(&s->driver, state == PW_STREAM_STATE_STREAMING);
}

static const struct pw_stream_events stream_events = {
	PW_VERSION_STREAM_EVENTS,
	.state_changed = on_state_changed,
	.io_changed = on_io_changed,
	.process = on_process,
};

struct sink_node *sink_node_new(struct pw_context *context, struct pw_core *core,
				 const struct relay_link_config *link_config,
				struct pw_properties *props, const struct spa_audio_info_raw *info)
{
	struct sink_node *s = calloc(1, sizeof(*s));
	if (s == NULL) {
		pw_properties_free(props);
		return NULL;
	}
	s->context = context;
	s->link = relay_link_new(context, link_config);
	if (s->link == NULL)
		goto error;
	s->stream = pw_stream_new(core, "velmora sink", props);
	if (s->stream == NULL)
		goto error;
	pw_stream_add_listener(s->stream, &s->listener, &stream_events, s);
	if (node_driver_init(&s->driver, context, s->stream, &driver_ops, s) < 0)
		goto error;
	s->driver_ready = true;

	uint8_t buffer[1024];
	struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
	const struct spa_pod *params[2];
	s->announced_latency = 0;
	params[0] = stream_params_format(&b, info);
	params[1] = stream_params_latency(&b, SPA_DIRECTION_INPUT, s->announced_latency);
	int res = pw_stream_connect(s->stream, PW_DIRECTION_INPUT, PW_ID_ANY,
				    PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
					    PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DRIVER,
				    params, 2);
	if (res < 0) {
		pw_log_error("velmora: cannot connect the sink stream: %s", spa_strerror(res));
		goto error;
	}
	return s;
error:
	sink_node_destroy(s);
	return NULL;
}

/* The quantum and the latency in force, as node properties in PipeWire's
 * notation (frames/rate), for `pw-cli ls Node` and pw-dump: the Latency
 * param is only seen per port and pw-top shows only the quantum. */
static void show_in_properties(struct sink_node *s, uint32_t latency)
{
	uint32_t quantum = __atomic_load_n(&s->rt_quantum, __ATOMIC_RELAXED);
	if (quantum == s->shown_quantum && latency == s->shown_latency)
		return;
	s->shown_quantum = quantum;
	s->shown_latency = latency;
	char q[32], l[32];
	snprintf(q, sizeof(q), "%u/%u", quantum, VELMORA_SAMPLE_RATE);
	snprintf(l, sizeof(l), "%u/%u", latency, VELMORA_SAMPLE_RATE);
	const struct spa_dict_item items[] = {
		{ "velmora.quantum", q },
		{ "velmora.latency", l },
	};
	pw_stream_update_properties(s->stream, &SPA_DICT_INIT_ARRAY(items));
}

/* Once a second while another driver leads: how far the resampler is
 * asked to go, for the log (and the tests that read it). */
#define FOLLOW_REPORT_TICKS 10
static void report_following(struct sink_node *s)
{
	if (++s->report_ticks < FOLLOW_REPORT_TICKS)
		return;
	s->report_ticks = 0;
	if (!__atomic_load_n(&s->rt_following, __ATOMIC_RELAXED))
		return;
	pw_log_info("velmora: following another driver: rate %+d ppm (%+d..%+d ppm since it began), ring fill %u frames, "
		    "%u frames a cycle",
		    __atomic_load_n(&s->rt_follow_ppm, __ATOMIC_RELAXED),
		    __atomic_load_n(&s->rt_follow_least_ppm, __ATOMIC_RELAXED),
		    __atomic_load_n(&s->rt_follow_most_ppm, __ATOMIC_RELAXED),
		    __atomic_load_n(&s->rt_follow_fill, __ATOMIC_RELAXED),
		    __atomic_load_n(&s->rt_quantum, __ATOMIC_RELAXED));
}

void sink_node_update_latency(struct sink_node *s)
{
	report_following(s);
	/* Until a cycle measured it, the least the relay could run at: two
	 * bursts in the ring and the device's mean fill, from the ack. */
	uint32_t frames = __atomic_load_n(&s->rt_latency, __ATOMIC_RELAXED);
	velmora_ack_info ack;
	if (frames == 0 && relay_link_ack(s->link, &ack)) {
		int32_t burst = SPA_MAX(ack.frames_per_burst, 0);
		frames = (uint32_t)(2 * burst + SPA_MAX(ack.buffer_frames - burst / 2, 0));
	}
	if (frames == 0)
		return;
	show_in_properties(s, s->announced_latency ? s->announced_latency : frames);
	/* Small moves are not announced: each announcement makes the graph
	 * work out every path's latency again. */
	if (s->announced_latency != 0 &&
	    (frames > s->announced_latency ? frames - s->announced_latency : s->announced_latency - frames) <
		    LATENCY_ANNOUNCE_STEP)
		return;
	s->announced_latency = frames;
	show_in_properties(s, frames);
	uint8_t buffer[256];
	struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
	const struct spa_pod *param = stream_params_latency(&b, SPA_DIRECTION_INPUT, frames);
	pw_stream_update_params(s->stream, &param, 1);
}

void sink_node_destroy(struct sink_node *s)
{
	if (s == NULL)
		return;
	if (s->driver_ready)
		node_driver_clear(&s->driver);
	s->driver_ready = false;
	if (s->stream)
		pw_stream_destroy(s->stream);
	relay_link_destroy(s->link);
	free(s);
}
