/* SPDX-License-Identifier: MIT */
#include "module_args.h"

#include <stdlib.h>
#include <string.h>
#include <sys/un.h>

#include <pulse/xmalloc.h>
#include <pulsecore/core-util.h>
#include <pulsecore/log.h>

#include <velmora/client.h>

/* The library's default: $XDG_RUNTIME_DIR/velmora-relay. */
static char *default_socket_path(void) {
    const char *dir = getenv("XDG_RUNTIME_DIR");
    /* An empty variable is treated like an unset one, as it would otherwise give a path at the
       root, "/velmora-relay". */
    if (!dir || !dir[0]) return NULL;
    return pa_sprintf_malloc("%s/velmora-relay", dir);
}

/* Fills *out from the module's arguments, starting from defaults that a missing key leaves
   untouched. On success the caller owns out->socket_path and frees it with
   velmora_module_args_done; on failure nothing is left to free, though another call to that
   function does no harm. */
int velmora_module_args_parse(pa_modargs *ma, const char *module, struct velmora_module_args *out) {
    memset(out, 0, sizeof *out);
    const char *socket = pa_modargs_get_value(ma, "socket", NULL);
    if (socket && !socket[0]) {
        pa_log("%s: socket= is empty; give the relay's socket path or leave socket= out", module);
        return -1;
    }
    out->socket_path = socket ? pa_xstrdup(socket) : default_socket_path();
    if (!out->socket_path) {
        pa_log("%s: no socket= given and XDG_RUNTIME_DIR is unset, so the relay's default socket "
               "($XDG_RUNTIME_DIR/velmora-relay) cannot be found", module);
        return -1;
    }
    /* sun_path also has to hold the closing zero byte, so a path as long as the array is already
       too long. On Linux the array has 108 bytes and 107 is the longest path. */
    if (strlen(out->socket_path) >= sizeof(((struct sockaddr_un *)0)->sun_path)) {
        pa_log("%s: socket=%s is longer than a Unix socket path may be (%zu bytes)", module, out->socket_path,
               sizeof(((struct sockaddr_un *)0)->sun_path) - 1);
        goto fail;
    }

    out->latency_msec = VELMORA_DEFAULT_LATENCY_MSEC;
    /* An absent key returns success and keeps the default, so a negative result means text that is
       not a number. */
    if (pa_modargs_get_value_u32(ma, "latency_msec", &out->latency_msec) < 0 ||
        out->latency_msec < VELMORA_MIN_LATENCY_MSEC || out->latency_msec > VELMORA_MAX_LATENCY_MSEC) {
        pa_log("%s: latency_msec=%s is not a whole number of milliseconds from %u to %u", module,
               pa_modargs_get_value(ma, "latency_msec", ""), VELMORA_MIN_LATENCY_MSEC, VELMORA_MAX_LATENCY_MSEC);
        goto fail;
    }

    /* The relay's format; only the channels are the user's, and they are
     * mapped to its stereo. */
    out->sample_spec.format = PA_SAMPLE_FLOAT32LE;
    out->sample_spec.rate = VELMORA_SAMPLE_RATE;
    out->sample_spec.channels = VELMORA_CHANNELS;
    uint32_t channels = VELMORA_CHANNELS;
    const char *map_text = pa_modargs_get_value(ma, "channel_map", NULL);
    if (map_text) {
        if (!pa_channel_map_parse(&out->channel_map, map_text)) {
            pa_log("%s: channel_map=%s is not a channel map", module, map_text);
            goto fail;
        }
        /* The map sets the default count, so channel_map= alone is enough. If channels= is given
           as well, the two have to agree: a map of two channels with channels=6 is refused below. */
        channels = out->channel_map.channels;
    }
    /* The range is checked on the 32-bit value, before the cast to uint8_t below could wrap it:
       258 would become 2. */
    if (pa_modargs_get_value_u32(ma, "channels", &channels) < 0 || channels < 1 || channels > PA_CHANNELS_MAX) {
        pa_log("%s: channels=%s is not a channel count from 1 to %u", module, pa_modargs_get_value(ma, "channels", ""),
               PA_CHANNELS_MAX);
        goto fail;
    }
    if (map_text && channels != out->channel_map.channels) {
        pa_log("%s: channels=%u does not match channel_map=%s (%u channels)", module, channels, map_text,
               out->channel_map.channels);
        goto fail;
    }
    out->sample_spec.channels = (uint8_t)channels;
    /* Without a map, one is derived from the count, which can fail for counts that have no
       standard layout. */
    if (!map_text && !pa_channel_map_init_auto(&out->channel_map, channels, PA_CHANNEL_MAP_DEFAULT)) {
        pa_log("%s: no default channel map for %u channels; give channel_map=", module, channels);
        goto fail;
    }
    return 0;

fail:
    velmora_module_args_done(out);
    return -1;
}

void velmora_module_args_done(struct velmora_module_args *a) {
    pa_xfree(a->socket_path);
    /* Makes a second call do nothing, which happens when parsing fails and the module's own fail
       path runs too. */
    a->socket_path = NULL;
}

/* Compares positions and not just the count: right before left has two channels but still needs
   remapping. */
int velmora_module_args_is_stereo(const struct velmora_module_args *a) {
    pa_channel_map stereo;
    pa_channel_map_init_stereo(&stereo);
    return pa_channel_map_equal(&a->channel_map, &stereo);
}

/* Creates the converter between the user's channels and the relay's stereo. Success with *out
   still NULL means that none is needed, so callers must tell that from the error by the return
   value. The resampler is the caller's to free. */
int velmora_module_args_remapper(const struct velmora_module_args *a, pa_core *core, int to_relay, const char *module,
                                 pa_resampler **out) {
    *out = NULL;
    if (velmora_module_args_is_stereo(a)) return 0;
    /* Copying the user's spec keeps format and rate equal on both sides. Only the channels differ,
       which is why PA_RESAMPLER_COPY, which cannot change the rate, is enough. */
    pa_sample_spec stereo = a->sample_spec;
    pa_channel_map stereo_map;
    stereo.channels = 2;
    pa_channel_map_init_stereo(&stereo_map);
    if (to_relay)
        *out = pa_resampler_new(core->mempool, &a->sample_spec, &a->channel_map, &stereo, &stereo_map,
                                core->lfe_crossover_freq, PA_RESAMPLER_COPY, 0);
    else
        *out = pa_resampler_new(core->mempool, &stereo, &stereo_map, &a->sample_spec, &a->channel_map,
                                core->lfe_crossover_freq, PA_RESAMPLER_COPY, 0);
    if (!*out) {
        pa_log("%s: cannot map %u channels %s the relay's stereo", module, a->sample_spec.channels,
               to_relay ? "to" : "from");
        return -1;
    }
    return 0;
}
