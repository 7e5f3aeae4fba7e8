/* SPDX-License-Identifier: MIT */
/* module-velmora-source: the relay's shared microphone as a PulseAudio
 * source in a Linux guest (source_thread.c has its I/O thread). */
#include "source_userdata.h"

#include <pulse/timeval.h>
#include <pulse/xmalloc.h>
#include <pulsecore/log.h>
#include <pulsecore/modargs.h>

#include "module_args.h"
#include "module_log.h"

/* Offers the relay's microphone to PulseAudio clients as a source, with the work split between
   this main-thread setup and the I/O thread it starts. pa__init gathers everything in a
   source_userdata, wires the source to the thread's message queue and poll loop, opens the relay
   link and announces the source last. pa__done takes the same pieces apart in an order that keeps
   the thread from outliving what it uses, and copes with a setup that stopped halfway. */
PA_MODULE_AUTHOR("The Velmora audio team");
PA_MODULE_DESCRIPTION("Source recording velmora-relay's microphone");
PA_MODULE_VERSION(PACKAGE_VERSION);
/* Each load has its own source_userdata, so microphones of several relays can be offered side by
   side. */
PA_MODULE_LOAD_ONCE(false);
PA_MODULE_USAGE(
    "socket=<velmora-relay's socket, default $XDG_RUNTIME_DIR/velmora-relay> "
    "source_name=<name of the source> "
    "source_properties=<properties for the source> "
    "latency_msec=<latency for clients that ask for none, 1..2000> "
    "channels=<number of channels> "
    "channel_map=<channel map>");

#define MODULE_NAME "module-velmora-source"
#define DEFAULT_SOURCE_NAME "velmora_input"

/* The list ends with NULL, which is how pa_modargs_new finds its end. */
static const char *const valid_modargs[] = {
    "socket", "source_name", "source_properties", "latency_msec", "channels", "channel_map", NULL};

int pa__init(pa_module *m);
void pa__done(pa_module *m);
int pa__get_n_used(pa_module *m);

int pa__init(pa_module *m) {
    struct velmora_module_args args;
    pa_modargs *ma = NULL;
    pa_source_new_data data;
    /* Lets the fail path call velmora_module_args_done even when the argument string could not be
       parsed. */
    memset(&args, 0, sizeof args);

    if (!(ma = pa_modargs_new(m->argument, valid_modargs))) {
        pa_log(MODULE_NAME ": cannot parse the arguments \"%s\": unknown key or bad quoting (the keys: socket, "
               "source_name, source_properties, latency_msec, channels, channel_map)", m->argument ? m->argument : "");
        goto fail;
    }
    if (velmora_module_args_parse(ma, MODULE_NAME, &args) < 0) goto fail;

    struct source_userdata *u = pa_xnew0(struct source_userdata, 1);
    /* Stored before any step that can fail, because pa__done finds what it has to release only
       through m->userdata. */
    m->userdata = u;
    u->socket_path = args.socket_path;
    /* Ownership of the string moves to u, leaving args with nothing to free. */
    args.socket_path = NULL;
    u->default_latency = args.latency_msec * PA_USEC_PER_MSEC;
    u->block_usec = u->default_latency;
    /* A starting value in frames: 192 at 48000 Hz is 4 ms, the same as the lower end of the
       latency range set below. */
    u->burst = 192;
    if (module_io_init(&u->io, m, MODULE_NAME) < 0) goto fail;

    pa_source_new_data_init(&data);
    data.driver = __FILE__;
    data.module = m;
    pa_source_new_data_set_name(&data, pa_modargs_get_value(ma, "source_name", DEFAULT_SOURCE_NAME));
    pa_source_new_data_set_sample_spec(&data, &args.sample_spec);
    pa_source_new_data_set_channel_map(&data, &args.channel_map);
    pa_proplist_sets(data.proplist, PA_PROP_DEVICE_DESCRIPTION, "Velmora relay microphone");
    pa_proplist_sets(data.proplist, PA_PROP_DEVICE_CLASS, "sound");
    pa_proplist_sets(data.proplist, PA_PROP_DEVICE_STRING, u->socket_path);
    pa_proplist_sets(data.proplist, "device.api", "velmora");
    /* Applied last, so a user's device.description, for example, replaces the one set above. */
    if (pa_modargs_get_proplist(ma, "source_properties", data.proplist, PA_UPDATE_REPLACE) < 0) {
        pa_log(MODULE_NAME ": source_properties=%s is not a property list",
               pa_modargs_get_value(ma, "source_properties", ""));
        pa_source_new_data_done(&data);
        goto fail;
    }
    u->source = pa_source_new(m->core, &data, PA_SOURCE_LATENCY | PA_SOURCE_DYNAMIC_LATENCY);
    /* The data is only a template and is released whether or not the source was created; the
       sample spec used later comes from args. */
    pa_source_new_data_done(&data);
    if (!u->source) {
        pa_log(MODULE_NAME ": the source could not be created");
        goto fail;
    }
    u->source->parent.process_msg = source_process_msg;
    u->source->set_state_in_io_thread = source_set_state_in_io_thread;
    u->source->update_requested_latency = source_update_requested_latency;
    u->source->userdata = u;
    /* Messages for the source are to be handled in the I/O thread, which polls the same rtpoll, so
       both must be set before that thread starts. */
    pa_source_set_asyncmsgq(u->source, u->io.thread_mq.inq);
    pa_source_set_rtpoll(u->source, u->io.rtpoll);
    /* A burst (4 ms on the host engine) to most of the in ring; corrected
     * once a relay says its own. */
    pa_source_set_latency_range(u->source, 4 * PA_USEC_PER_MSEC, 100 * PA_USEC_PER_MSEC);

    /* The 0 picks the way from the relay's stereo to the source's channels, the reverse of
       playback. With a plain stereo map no resampler is made and u->remap is NULL. */
    if (velmora_module_args_remapper(&args, m->core, 0, MODULE_NAME, &u->remap) < 0) goto fail;

    /* VELMORA_FLAG_MIC asks for the microphone. The socket path is borrowed from u, which frees it
       only after module_io_done. */
    relay_link_config lc = {
        .socket_path = u->socket_path,
        .flags = VELMORA_FLAG_MIC,
        .name = "pulseaudio-source",
        .log = velmora_module_log,
        .log_ctx = (void *)MODULE_NAME,
    };
    if (module_io_link(&u->io, &lc, MODULE_NAME) < 0) goto fail;
    if (module_io_start(&u->io, "velmora-source", source_thread_func, u, MODULE_NAME) < 0) goto fail;
    /* Needs the running thread: the state change it sends waits for an answer from there. */
    pa_source_put(u->source);
    pa_modargs_free(ma);
    return 0;

/* Steps that succeeded are undone by pa__done, while ma and whatever args still owns are local and
   have to be freed here. */
fail:
    velmora_module_args_done(&args);
    if (ma) pa_modargs_free(ma);
    pa__done(m);
    return -1;
}

/* Counts the recording streams linked to the source; a missing source counts as 0. */
int pa__get_n_used(pa_module *m) {
    struct source_userdata *u = m->userdata;
    return u && u->source ? (int)pa_source_linked_by(u->source) : 0;
}

void pa__done(pa_module *m) {
    struct source_userdata *u = m->userdata;
    if (!u) return;
    /* First cut the source off from its clients while the thread can still answer, then stop the
       thread, and only then drop the reference and the link. */
    if (u->source) pa_source_unlink(u->source);
    module_io_stop(&u->io);
    if (u->source) pa_source_unref(u->source);
    module_io_done(&u->io);
    /* Freed after the stop, when no I/O thread is left that could be converting with it. */
    if (u->remap) pa_resampler_free(u->remap);
    pa_xfree(u->socket_path);
    pa_xfree(u);
    m->userdata = NULL;
}
