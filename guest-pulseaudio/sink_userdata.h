/* SPDX-License-Identifier: MIT */
/* module-velmora-sink: the instance record, shared by the module's set-up
 * (module-velmora-sink.c) and its I/O thread (sink_thread.c). */
#ifndef VELMORA_SINK_USERDATA_H
#define VELMORA_SINK_USERDATA_H

#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <stdint.h>

#include <pulsecore/resampler.h>
#include <pulsecore/sink.h>

#include <velmora/client.h>

#include "module_io.h"
#include "step_clock.h"

/* The device buffer a sink asks for at low latency, ms: the least there
 * is, one burst. */
#define SINK_LOW_LATENCY_MS 1
/* How long a resumed sink waits for its connection before it renders and
 * drops: the relay's ack time-out is longer, but a client should not stall. */
#define SINK_RESUME_WAIT_USEC (500 * PA_USEC_PER_MSEC)

/* Who touches what once pa__init() has returned: the main thread only
 * sets up and tears down; everything below `default_latency` is the I/O
 * thread's (the link hands connections over through its own atomics). */
struct sink_userdata {
    struct module_io io;        /* poll loop, queues, link, I/O thread (module_io.h) */
    pa_sink *sink;
    pa_resampler *remap;        /* the sink's channels to the relay's stereo; NULL when they are stereo */
    char *socket_path;
    pa_usec_t default_latency;  /* for clients that ask nothing */

    velmora_client *client;     /* NULL while the relay is gone or the sink suspended */
    uint32_t capacity;          /* frames the out ring may hold queued */
    int32_t burst, device_buffer;
    uint32_t pos;               /* the ring index the next rendered frame goes to */
    uint32_t published;         /* write_index as this sink published it */
    step_clock steps;           /* when the relay's latest callback came */
    pa_usec_t block_usec;       /* the latency in force */
    pa_usec_t drop_until;       /* without a relay: rendered and dropped up to this time */
    pa_usec_t link_wait_until;  /* resumed, the relay's socket there: nothing rendered until this
                                 * time or the connection (0: not waiting) */
    int lost_logged;
};

/* The I/O thread's entry point and message handlers (sink_thread.c). */
void sink_thread_func(void *userdata);
int sink_process_msg(pa_msgobject *o, int code, void *data, int64_t offset, pa_memchunk *chunk);
int sink_set_state_in_io_thread(pa_sink *s, pa_sink_state_t new_state, pa_suspend_cause_t new_suspend_cause);
void sink_update_requested_latency(pa_sink *s);

/* The latency range before the relay told its burst and device buffer. */
void sink_initial_latency_range(pa_usec_t *min, pa_usec_t *max);

#endif
