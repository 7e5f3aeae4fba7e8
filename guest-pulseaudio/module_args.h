/* SPDX-License-Identifier: MIT */
/* The arguments module-velmora-sink and module-velmora-source share:
 * socket=, latency_msec=, channels= and channel_map=. Every bad value is
 * named in the daemon's log, so that `pactl load-module` failing says why. */
#ifndef VELMORA_MODULE_ARGS_H
#define VELMORA_MODULE_ARGS_H

#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <stdint.h>

#include <pulse/channelmap.h>
#include <pulse/sample.h>
#include <pulsecore/core.h>
#include <pulsecore/modargs.h>
#include <pulsecore/resampler.h>

/* What clients that ask for nothing get, and the bounds a module accepts. */
#define VELMORA_DEFAULT_LATENCY_MSEC 80u
#define VELMORA_MIN_LATENCY_MSEC 1u
#define VELMORA_MAX_LATENCY_MSEC 2000u

struct velmora_module_args {
    char *socket_path;          /* pa_xstrdup'ed; the library's default when socket= is absent */
    uint32_t latency_msec;
    pa_sample_spec sample_spec; /* float32le, 48000 Hz, the channels asked (2 by default) */
    pa_channel_map channel_map;
};

/* 0, or -1 after a line in the log that starts with `module`. */
int velmora_module_args_parse(pa_modargs *ma, const char *module, struct velmora_module_args *out);
void velmora_module_args_done(struct velmora_module_args *a);

/* True when frames of this map are the relay's frames as they are. */
int velmora_module_args_is_stereo(const struct velmora_module_args *a);

/* PulseAudio's remapper between the module's channels and the relay's
 * stereo: from the module's to the relay's (`to_relay`, the sink's way) or
 * back. *out is NULL when the channels are the relay's stereo already.
 * 0, or -1 after a line in the log that starts with `module`. */
int velmora_module_args_remapper(const struct velmora_module_args *a, pa_core *core, int to_relay, const char *module,
                                 pa_resampler **out);

#endif
