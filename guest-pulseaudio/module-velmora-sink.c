/* SPDX-License-Identifier: MIT */
/* module-velmora-sink: a PulseAudio sink in a Linux guest that plays
 * through velmora-relay's out ring (sink_thread.c has its I/O thread). */
#include "sink_userdata.h"

#include <poll.h>

#include <pulse/timeval.h>
#include <pulse/xmalloc.h>
#include <pulsecore/log.h>
#include <pulsecore/modargs.h>

#include "module_args.h"
#include "module_log.h"

PA_MODULE_AUTHOR("The Velmora audio team");
PA_MODULE_DESCRIPTION("Sink playing through velmora-relay");
PA_MODULE_VERSION(PACKAGE_VERSION);
PA_MODULE_LOAD_ONCE(false);
PA_MODULE_USAGE(
    "socket=<velmora-relay's socket, default $XDG_RUNTIME_DIR/velmora-relay> "
    "sink_name=<name of the sink> "
    "sink_properties=<properties for the sink> "
    "latency_msec=<latency for clients that ask for none, 1..2000> "
    "channels=<number of channels> "
    "channel_map=<channel map>");

#define MODULE_NAME "module-velmora-sink"
#define DEFAULT_SINK_NAME "velmora_output"

static const char *const valid_modargs[] = {
    "socket", "sink_name", "sink_properties", "latency_msec", "channels", "channel_map", NULL};

int pa__init(pa_module *m);
void pa__done(pa_module *m);
int pa__get_n_used(pa_module *m);

int pa__init(pa_module *m) {
    struct velmora_module_args args;
    pa_modargs *ma = NULL;
    pa_sink_new_data data;
    memset(&args, 0, sizeof args);

    if (!(ma = pa_modargs_new(m->argument, valid_modargs))) {
        pa_log(MODULE_NAME ": cannot parse the arguments \"%s\": unknown key or bad quoting (the keys: socket, "
               "sink_name, sink_properties, latency_msec, channels, channel_map)", m->argument ? m->argument : "");
        goto fail;
    }
    if (velmora_module_args_parse(ma, MODULE_NAME, &args) < 0) goto fail;

    struct sink_userdata *u = pa_xnew0(struct sink_userdata, 1);
    m->userdata = u;
    u->core = m->core;
    u->module = m;
    u->socket_path = args.socket_path;
    args.socket_path = NULL;
    u->default_latency = args.latency_msec * PA_USEC_PER_MSEC;
    u->block_usec = u->default_latency;
    u->rtpoll = pa_rtpoll_new();
    if (pa_thread_mq_init(&u->thread_mq, m->core->mainloop, u->rtpoll) < 0) {
        pa_log(MODULE_NAME ": pa_thread_mq_init() failed");
        goto fail;
    }

    pa_sink_new_data_init(&data);
    data.driver = __FILE__;
    data.module = m;
    pa_sink_new_data_set_name(&data, pa_modargs_get_value(ma, "sink_name", DEFAULT_SINK_NAME));
    pa_sink_new_data_set_sample_spec(&data, &args.sample_spec);
    pa_sink_new_data_set_channel_map(&data, &args.channel_map);
    pa_proplist_sets(data.proplist, PA_PROP_DEVICE_DESCRIPTION, "Velmora relay output");
    pa_proplist_sets(data.proplist, PA_PROP_DEVICE_CLASS, "sound");
    pa_proplist_sets(data.proplist, PA_PROP_DEVICE_STRING, u->socket_path);
    pa_proplist_sets(data.proplist, "device.api", "velmora");
    if (pa_modargs_get_proplist(ma, "sink_properties", data.proplist, PA_UPDATE_REPLACE) < 0) {
        pa_log(MODULE_NAME ": sink_properties=%s is not a property list",
               pa_modargs_get_value(ma, "sink_properties", ""));
        pa_sink_new_data_done(&data);
        goto fail;
    }
    u->sink = pa_sink_new(m->core, &data, PA_SINK_LATENCY | PA_SINK_DYNAMIC_LATENCY);
    pa_sink_new_data_done(&data);
    if (!u->sink) {
        pa_log(MODULE_NAME ": the sink could not be created");
        goto fail;
    }
    u->sink->parent.process_msg = sink_process_msg;
    u->sink->set_state_in_io_thread = sink_set_state_in_io_thread;
    u->sink->update_requested_latency = sink_update_requested_latency;
    u->sink->userdata = u;
    pa_sink_set_asyncmsgq(u->sink, u->thread_mq.inq);
    pa_sink_set_rtpoll(u->sink, u->rtpoll);
    pa_usec_t min, max;
    sink_initial_latency_range(&min, &max);
    pa_sink_set_latency_range(u->sink, min, max);
    const size_t fs = pa_frame_size(&u->sink->sample_spec);
    pa_sink_set_max_request(u->sink, pa_usec_to_bytes(u->block_usec, &u->sink->sample_spec) / fs * fs);
    pa_sink_set_max_rewind(u->sink, pa_usec_to_bytes(u->block_usec, &u->sink->sample_spec) / fs * fs);

    if (!velmora_module_args_is_stereo(&args)) {
        pa_sample_spec stereo = args.sample_spec;
        pa_channel_map stereo_map;
        stereo.channels = 2;
        pa_channel_map_init_stereo(&stereo_map);
        u->remap = pa_resampler_new(m->core->mempool, &args.sample_spec, &args.channel_map, &stereo, &stereo_map,
                                    m->core->lfe_crossover_freq, PA_RESAMPLER_COPY, 0);
        if (!u->remap) {
            pa_log(MODULE_NAME ": cannot map the sink's channels to the relay's stereo");
            goto fail;
        }
    }

    relay_link_config lc = {
        .socket_path = u->socket_path,
        .flags = VELMORA_FLAG_ADAPTIVE | VELMORA_FLAG_DECAY,
        .perf = 1,
        .ms = SINK_LOW_LATENCY_MS,
        .name = "pulseaudio-sink",
        .log = velmora_module_log,
        .log_ctx = (void *)MODULE_NAME,
    };
    if (!(u->link = relay_link_new(&lc))) {
        pa_log(MODULE_NAME ": cannot start the thread that connects to velmora-relay");
        goto fail;
    }
    u->poll_item = pa_rtpoll_item_new(u->rtpoll, PA_RTPOLL_NEVER, 2);
    unsigned n;
    struct pollfd *p = pa_rtpoll_item_get_pollfd(u->poll_item, &n);
    p[0].fd = relay_link_ready_fd(u->link);
    p[0].events = POLLIN;
    p[1].fd = -1;
    p[1].events = POLLIN;

    if (!(u->thread = pa_thread_new("velmora-sink", sink_thread_func, u))) {
        pa_log(MODULE_NAME ": cannot start the I/O thread");
        goto fail;
    }
    pa_sink_put(u->sink);
    pa_modargs_free(ma);
    return 0;

fail:
    velmora_module_args_done(&args);
    if (ma) pa_modargs_free(ma);
    pa__done(m);
    return -1;
}

int pa__get_n_used(pa_module *m) {
    struct sink_userdata *u = m->userdata;
    return u && u->sink ? (int)pa_sink_linked_by(u->sink) : 0;
}

void pa__done(pa_module *m) {
    struct sink_userdata *u = m->userdata;
    if (!u) return;
    if (u->sink) pa_sink_unlink(u->sink);
    if (u->thread) {
        pa_asyncmsgq_send(u->thread_mq.inq, NULL, PA_MESSAGE_SHUTDOWN, NULL, 0, NULL);
        pa_thread_free(u->thread);
    }
    pa_thread_mq_done(&u->thread_mq);
    if (u->sink) pa_sink_unref(u->sink);
    /* After the I/O thread: it may still have used the link. */
    relay_link_free(u->link);
    if (u->poll_item) pa_rtpoll_item_free(u->poll_item);
    if (u->rtpoll) pa_rtpoll_free(u->rtpoll);
    if (u->remap) pa_resampler_free(u->remap);
    pa_xfree(u->socket_path);
    pa_xfree(u);
    m->userdata = NULL;
}
