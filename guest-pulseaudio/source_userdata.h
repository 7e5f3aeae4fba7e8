/* SPDX-License-Identifier: MIT */
/* module-velmora-source: the instance record, shared by the module's
 * set-up (module-velmora-source.c) and its I/O thread (source_thread.c). */
#ifndef VELMORA_SOURCE_USERDATA_H
#define VELMORA_SOURCE_USERDATA_H

#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <stdint.h>

#include <pulsecore/resampler.h>
#include <pulsecore/source.h>

#include <velmora/client.h>

#include "module_io.h"

/* As with the sink: the main thread sets up and tears down; the fields
 * below `default_latency` are the I/O thread's. */
struct source_userdata {
    struct module_io io;        /* poll loop, queues, link, I/O thread (module_io.h) */
    pa_source *source;
    pa_resampler *remap;        /* the relay's stereo to the source's channels; NULL when they are stereo */
    char *socket_path;
    pa_usec_t default_latency;

    velmora_client *client;     /* NULL while the relay is gone or the source suspended */
    uint32_t in_capacity;
    int mic_on;                 /* CTL_MIC_ON sent on this connection */
    int32_t burst;              /* of the capture device, as the relay's bursts go */
    pa_usec_t block_usec;       /* the latency in force */
    pa_usec_t silence_from;     /* without a relay: silence posted up to this time */
};

void source_thread_func(void *userdata);
int source_process_msg(pa_msgobject *o, int code, void *data, int64_t offset, pa_memchunk *chunk);
int source_set_state_in_io_thread(pa_source *s, pa_source_state_t new_state, pa_suspend_cause_t new_suspend_cause);
void source_update_requested_latency(pa_source *s);

#endif
