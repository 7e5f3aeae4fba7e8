/* SPDX-License-Identifier: MIT */
/* The params both nodes' streams announce: the relay's one format and the
 * latency of the relay's side. */
#ifndef VELMORA_PW_STREAM_PARAMS_H
#define VELMORA_PW_STREAM_PARAMS_H

#include <stdint.h>

#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>

/* 48000 Hz interleaved float stereo, with the channel positions given. */
const struct spa_pod *stream_params_format(struct spa_pod_builder *b, const struct spa_audio_info_raw *info);

/* The frames between the node and the device, for the port of `direction`. */
const struct spa_pod *stream_params_latency(struct spa_pod_builder *b, enum spa_direction direction,
					    uint32_t frames);

/* The channel positions of an `audio.position` value ("FL,FR" or
 * "[ FL FR ]"); "" or NULL gives FL FR. 0 when the value does not name
 * exactly the relay's two channels. */
int stream_params_parse_position(const char *value, struct spa_audio_info_raw *info);

#endif
