/* SPDX-License-Identifier: MIT */
/* module-velmora-sink: a PulseAudio sink in a Linux guest that plays
 * through velmora-relay's out ring (sink_thread.c has its I/O thread). */
#include "sink_userdata.h"

#include <pulse/timeval.h>
#include <pulse/xmalloc.h>
#include <pulsecore/log.h>
#include <pulsecore/modargs.h>

#include "module_args.h"
#include "module_log.h"

/* Loads, counts the users of and unloads a PulseAudio sink whose audio goes to the relay. pa__init
   parses the arguments, sets up the I/O state, creates the sink, then opens the link, starts the
   I/O thread and only then puts the sink into service. The state hangs off m->userdata early on,
   so that a failure at a later step can be cleaned up by pa__done, the same function that serves a
   normal unload. */
PA_MODULE_AUTHOR("The Velmora audio team");
PA_MODULE_DESCRIPTION("Sink playing through velmora-relay");
PA_MODULE_VERSION(PACKAGE_VERSION);
/* Several instances may be loaded, for example for different sockets, so state belongs in
   m->userdata and not in globals. */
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

/* pa_modargs_new refuses keys that are not listed here; a new key also belongs in the usage text
   and the error message below. */
static const char *const valid_modargs[] = {
    "socket", "sink_name", "sink_properties", "latency_msec", "channels", "channel_map", NULL};

int pa__init(pa_module *m);
void pa__done(pa_module *m);
int pa__get_n_used(pa_module *m);

int pa__init(pa_module *m) {
    struct velmora_module_args args;
    pa_modargs *ma = NULL;
    pa_sink_new_data data;
    /* The fail path frees args.socket_path, which has to be NULL if parsing never ran. */
    memset(&args, 0, sizeof args);

    if (!(ma = pa_modargs_new(m->argument, valid_modargs))) {
        pa_log(MODULE_NAME ": cannot parse the arguments \"%s\": unknown key or bad quoting (the keys: socket, "
               "sink_name, sink_properties, latency_msec, channels, channel_map)", m->argument ? m->argument : "");
        goto fail;
    }
    if (velmora_module_args_parse(ma, MODULE_NAME, &args) < 0) goto fail;

    struct sink_userdata *u = pa_xnew0(struct sink_userdata, 1);
    m->userdata = u;
    u->socket_path = args.socket_path;
    /* The path now belongs to u and is freed by pa__done; without this the fail path would free it
       a second time. */
    args.socket_path = NULL;
    u->default_latency = args.latency_msec * PA_USEC_PER_MSEC;
    u->block_usec = u->default_latency;
    if (module_io_init(&u->io, m, MODULE_NAME) < 0) goto fail;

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
    /* Merged after the defaults above with PA_UPDATE_REPLACE, so the user's properties win over
       them. */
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
    /* The handlers and queues have to be in place before the I/O thread starts and before
       pa_sink_put, which already sends the sink messages. */
    u->sink->parent.process_msg = sink_process_msg;
    u->sink->set_state_in_io_thread = sink_set_state_in_io_thread;
    u->sink->update_requested_latency = sink_update_requested_latency;
    u->sink->userdata = u;
    pa_sink_set_asyncmsgq(u->sink, u->io.thread_mq.inq);
    pa_sink_set_rtpoll(u->sink, u->io.rtpoll);
    pa_usec_t min, max;
    sink_initial_latency_range(&min, &max);
    pa_sink_set_latency_range(u->sink, min, max);
    const size_t fs = pa_frame_size(&u->sink->sample_spec);
    /* Dividing and multiplying by the frame size keeps whole frames. A 50 ms block at 48000 Hz is
       2400 frames, or 19200 bytes in stereo float with 8 bytes a frame. */
    pa_sink_set_max_request(u->sink, pa_usec_to_bytes(u->block_usec, &u->sink->sample_spec) / fs * fs);
    pa_sink_set_max_rewind(u->sink, pa_usec_to_bytes(u->block_usec, &u->sink->sample_spec) / fs * fs);

    /* The 1 asks for the direction from the sink's channels to the relay's stereo; u->remap stays
       NULL when the sink has the plain stereo map. */
    if (velmora_module_args_remapper(&args, m->core, 1, MODULE_NAME, &u->remap) < 0) goto fail;

    relay_link_config lc = {
        .socket_path = u->socket_path,
        .flags = VELMORA_FLAG_ADAPTIVE | VELMORA_FLAG_DECAY,
        .perf = 1,
        /* The least device buffer there is: the relay makes 1 ms one burst,
         * and grows it a burst at a time after xruns (ADAPTIVE); the sink's
         * latency range follows what the ring header says it became. */
        .ms = SINK_LOW_LATENCY_MS,
        .name = "pulseaudio-sink",
        .log = velmora_module_log,
        .log_ctx = (void *)MODULE_NAME,
    };
    if (module_io_link(&u->io, &lc, MODULE_NAME) < 0) goto fail;
    if (module_io_start(&u->io, "velmora-sink", sink_thread_func, u, MODULE_NAME) < 0) goto fail;
    /* Comes after the thread's start because putting the sink sends it a state change and waits
       for the I/O thread to answer. */
    pa_sink_put(u->sink);
    pa_modargs_free(ma);
    return 0;

/* Both args and u may be anywhere between empty and complete here. pa__done returns at once if u
   was not yet allocated. */
fail:
    velmora_module_args_done(&args);
    if (ma) pa_modargs_free(ma);
    pa__done(m);
    return -1;
}

/* Reports the streams linked to the sink, or 0 when there is no sink. */
int pa__get_n_used(pa_module *m) {
    struct sink_userdata *u = m->userdata;
    return u && u->sink ? (int)pa_sink_linked_by(u->sink) : 0;
}

void pa__done(pa_module *m) {
    struct sink_userdata *u = m->userdata;
    if (!u) return;
    /* Unlinking comes while the I/O thread still runs, since it exchanges messages with that
       thread. Our reference keeps the sink's memory until the thread has stopped. */
    if (u->sink) pa_sink_unlink(u->sink);
    module_io_stop(&u->io);
    if (u->sink) pa_sink_unref(u->sink);
    /* After the I/O thread: it may still have used the link. */
    module_io_done(&u->io);
    if (u->remap) pa_resampler_free(u->remap);
    pa_xfree(u->socket_path);
    pa_xfree(u);
    /* Makes another pa__done on this module do nothing. */
    m->userdata = NULL;
}
