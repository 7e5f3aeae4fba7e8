/* SPDX-License-Identifier: MIT */
#include "source_node.h"

#include <stdlib.h>
#include <string.h>

#include <spa/utils/dll.h>
#include <spa/utils/result.h>

#include "node_driver.h"
#include "stream_params.h"

/* Feeds microphone frames from the relay's in ring into a PipeWire output stream and pads with
   silence when the ring is short or gone. on_process takes a quantum per cycle through rt_client,
   which also renews the burst and the loop state when a new relay connection appears. The wanted
   level, a quantum plus a burst, is shared by the driver's measure, the follower's rate matching
   and the dropping of backlog. State changes of the stream switch the link and the node driver, so
   the link has to outlive the stream. */
#define FRAME_BYTES (VELMORA_CHANNELS * sizeof(float))
/* The capture side hands over a burst at a time. */
#define DEFAULT_CAPTURE_BURST 192u

struct source_node {
	struct pw_context *context;
	struct relay_link *link;
	struct pw_stream *stream;
	struct spa_hook listener;
	struct node_driver driver;
	/* Guards the driver in the stream callbacks: the listener is attached before node_driver_init
	   and is still attached after node_driver_clear. */
	bool driver_ready;

	/* data thread */
	struct spa_io_rate_match *rate_match;
	struct spa_dll follow_dll;
	/* True while follow_dll carries history from earlier cycles; false makes the next follow()
	   start it afresh. */
	bool following;
	uint32_t burst;
};

/* What the in ring should hold when a cycle starts: a quantum to take and
 * a capture burst in hand for the relay's jitter. */
static uint32_t ring_level(const struct source_node *s, uint32_t quantum)
{
	return quantum + s->burst;
}

/* Gives the current client and the ring's fill in *avail, or NULL when this cycle has nothing to
   read. After NULL, *avail may hold a negative error code and must not be used as a level. */
static velmora_client *rt_client(struct source_node *s, int32_t *avail)
{
	bool fresh = false;
	velmora_client *c = relay_link_rt_client(s->link, &fresh);
	if (c == NULL)
		return NULL;
	/* A new connection may have another burst and an unrelated fill level, so the old burst and
	   loop history are dropped. The default burst stays when the stats fail or report none. */
	if (fresh) {
		velmora_ring_stats st;
		s->burst = DEFAULT_CAPTURE_BURST;
		if (velmora_client_out_stats(c, &st) == 0 && st.burst > 0)
			s->burst = (uint32_t)st.burst;
		s->following = false;
	}
	*avail = velmora_client_in_available(c);
	if (*avail < 0) {
		/* No in ring: the relay has no microphone for us; that is not
		 * a lost relay, the source then gives silence. */
		if (*avail != VELMORA_ERROR_NO_IN_RING)
			relay_link_rt_lost(s->link);
		return NULL;
	}
	return c;
}

/* The error is positive when the ring holds too little: a quantum of 1024 with a burst of 192
   wants 1216, so 1000 available gives 216. On false, err and delay are left unset. */
static bool measure(void *data, uint32_t quantum, double *err, int64_t *delay)
{
	struct source_node *s = data;
	int32_t avail = 0;
	if (rt_client(s, &avail) == NULL)
		return false;
	*err = (double)ring_level(s, quantum) - (double)avail;
	*delay = avail;
	return true;
}

static const struct node_driver_ops driver_ops = {
	.measure = measure,
};

static void follow(struct source_node *s, int32_t avail, uint32_t frames)
{
	if (s->rate_match == NULL)
		return;
	if (!s->following) {
		spa_dll_init(&s->follow_dll);
		/* The loop is set up for one update per quantum; the lower bound keeps a tiny or zero
		   quantum from giving it a period under 64 frames. */
		spa_dll_set_bw(&s->follow_dll, SPA_DLL_BW_MIN, SPA_MAX(frames, 64u), VELMORA_SAMPLE_RATE);
		s->following = true;
	}
	const double max_err = node_driver_max_error(frames);
	double err = (double)avail - (double)ring_level(s, frames);
	double corr = spa_dll_update(&s->follow_dll, SPA_CLAMP(err, -max_err, max_err));
	SPA_FLAG_SET(s->rate_match->flags, SPA_IO_RATE_MATCH_FLAG_ACTIVE);
	s->rate_match->rate = 1.0 / corr;
}

static void on_process(void *data)
{
	struct source_node *s = data;
	struct pw_buffer *b = pw_stream_dequeue_buffer(s->stream);
	if (b == NULL)
		return;
	struct spa_data *d = &b->buffer->datas[0];
	/* Even an unusable buffer goes back to the stream, or it would run out of buffers to dequeue. */
	if (d->data == NULL) {
		pw_stream_queue_buffer(s->stream, b);
		return;
	}
	/* A request of 0 names no size, so 1024 stands in. The cap after it matters because the reads
	   and the memset below write up to this many frames. */
	uint32_t frames = b->requested ? (uint32_t)b->requested : 1024u;
	frames = SPA_MIN(frames, d->maxsize / (uint32_t)FRAME_BYTES);
	float *out = d->data;
	uint32_t got = 0;
	int32_t avail = 0;
	velmora_client *c = rt_client(s, &avail);
	if (c != NULL) {
		if (pw_stream_is_driving(s->stream))
			s->following = false;
		else
			follow(s, avail, frames);
		/* A backlog from a stall is dropped down to the level, so the
		 * recording's latency does not grow with every stall. */
		int32_t excess = avail - (int32_t)(ring_level(s, frames) + frames);
		/* With 1024 frames and a burst of 192 the limit is 2240. If 3000 are available, 760 are
		   read away, then the normal read takes 1024 and leaves the level of 1216. `out` is only
		   scratch space here, as that read starts at its beginning again. */
		while (excess > 0) {
			int32_t n = velmora_client_read(c, out, SPA_MIN((uint32_t)excess, frames));
			if (n <= 0)
				break;
			excess -= n;
		}
		int32_t n = velmora_client_read(c, out, frames);
		if (n < 0)
			relay_link_rt_lost(s->link);
		else
			got = (uint32_t)n;
	}
	/* The chunk is announced at full length whatever was read, so the rest must be cleared or old
	   samples would be played. */
	if (got < frames)
		memset(out + got * VELMORA_CHANNELS, 0, (frames - got) * FRAME_BYTES);
	d->chunk->offset = 0;
	d->chunk->stride = FRAME_BYTES;
	d->chunk->size = frames * FRAME_BYTES;
	pw_stream_queue_buffer(s->stream, b);
}

static void on_io_changed(void *data, uint32_t id, void *area, uint32_t size)
{
	struct source_node *s = data;
	/* An area that is withdrawn or too small turns rate matching off, since follow() returns on
	   NULL. */
	if (id == SPA_IO_RateMatch)
		s->rate_match = size >= sizeof(struct spa_io_rate_match) ? area : NULL;
	if (s->driver_ready)
		node_driver_io_changed(&s->driver, id, area, size);
}

static void on_state_changed(void *data, enum pw_stream_state old, enum pw_stream_state state, const char *error)
{
	struct source_node *s = data;
	if (state == PW_STREAM_STATE_ERROR)
		pw_log_error("velmora: source stream error: %s", error ? error : "unknown");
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

struct source_node *source_node_new(struct pw_context *context, struct pw_core *core,
				 const struct relay_link_config *link_config,
				    struct pw_properties *props, const struct spa_audio_info_raw *info)
{
	struct source_node *s = calloc(1, sizeof(*s));
	if (s == NULL) {
		pw_properties_free(props);
		return NULL;
	}
	s->context = context;
	s->link = relay_link_new(context, link_config);
	if (s->link == NULL)
		goto error;
	s->burst = DEFAULT_CAPTURE_BURST;
	s->stream = pw_stream_new(core, "velmora source", props);
	if (s->stream == NULL)
		goto error;
	pw_stream_add_listener(s->stream, &s->listener, &stream_events, s);
	if (node_driver_init(&s->driver, context, s->stream, &driver_ops, s) < 0)
		goto error;
	s->driver_ready = true;

	uint8_t buffer[1024];
	struct spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
	const struct spa_pod *params[2];
	params[0] = stream_params_format(&b, info);
	/* Two bursts of 192 are 384 frames, 8 ms at 48000 Hz. */
	params[1] = stream_params_latency(&b, SPA_DIRECTION_OUTPUT, 2 * DEFAULT_CAPTURE_BURST);
	int res = pw_stream_connect(s->stream, PW_DIRECTION_OUTPUT, PW_ID_ANY,
				    PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS |
					    PW_STREAM_FLAG_RT_PROCESS | PW_STREAM_FLAG_DRIVER,
				    params, 2);
	if (res < 0) {
		pw_log_error("velmora: cannot connect the source stream: %s", spa_strerror(res));
		goto error;
	}
	return s;
error:
	source_node_destroy(s);
	return NULL;
}

void source_node_destroy(struct source_node *s)
{
	if (s == NULL)
		return;
	if (s->driver_ready)
		node_driver_clear(&s->driver);
	/* Cleared before the stream goes, because destroying it can still call on_state_changed, which
	   would otherwise reach the cleared driver. That callback uses the link too, hence the link is
	   destroyed last. */
	s->driver_ready = false;
	if (s->stream)
		pw_stream_destroy(s->stream);
	relay_link_destroy(s->link);
	free(s);
}
