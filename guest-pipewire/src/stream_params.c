/* SPDX-License-Identifier: MIT */
#include "stream_params.h"

#include <string.h>

#include <spa/param/latency-utils.h>
#include <spa/utils/json.h>
#include <spa/param/audio/raw.h>
#include <spa/param/audio/type-info.h>
#include <spa/debug/types.h>
#include <pipewire/pipewire.h>
#include <velmora/client.h>

/* Builds the format and latency params for a stream and reads channel positions from text. The
   position parser fills the spa_audio_info_raw that the format builder later copies, overriding
   format, rate and channel count so that just the positions and other fields come from the caller.
   The pods live in the builder's buffer. */
const struct spa_pod *stream_params_format(struct spa_pod_builder *b, const struct spa_audio_info_raw *info)
{
	struct spa_audio_info_raw raw = *info;
	raw.format = SPA_AUDIO_FORMAT_F32;
	raw.rate = VELMORA_SAMPLE_RATE;
	raw.channels = VELMORA_CHANNELS;
	return spa_format_audio_raw_build(b, SPA_PARAM_EnumFormat, &raw);
}

const struct spa_pod *stream_params_latency(struct spa_pod_builder *b, enum spa_direction direction,
					    uint32_t frames)
{
	struct spa_latency_info latency = SPA_LATENCY_INFO(direction, .min_rate = frames, .max_rate = frames);
	return spa_latency_build(b, SPA_PARAM_Latency, &latency);
}

static uint32_t channel_from_name(const char *name)
{
	for (int i = 0; spa_type_audio_channel[i].name; i++)
		if (strcmp(name, spa_debug_type_short_name(spa_type_audio_channel[i].name)) == 0)
			return spa_type_audio_channel[i].type;
	return SPA_AUDIO_CHANNEL_UNKNOWN;
}

/* On 0, info may already be partly written. */
int stream_params_parse_position(const char *value, struct spa_audio_info_raw *info)
{
	info->channels = VELMORA_CHANNELS;
	if (value == NULL || value[0] == '\0') {
		info->position[0] = SPA_AUDIO_CHANNEL_FL;
		info->position[1] = SPA_AUDIO_CHANNEL_FR;
		return 1;
	}
	struct spa_json it[2];
	char name[64];
	uint32_t n = 0;
	spa_json_init(&it[0], value, strlen(value));
	/* A bare "FL,FR" has no array to enter, so the text is parsed again from its start as the list
	   itself. */
	if (spa_json_enter_array(&it[0], &it[1]) <= 0)
		spa_json_init(&it[1], value, strlen(value));
	while (spa_json_get_string(&it[1], name, sizeof(name)) > 0) {
		/* A third name, as in "FL,FR,LFE", is refused before it could be stored past the two
		   expected positions. */
		if (n == VELMORA_CHANNELS)
			return 0;
		uint32_t ch = channel_from_name(name);
		if (ch == SPA_AUDIO_CHANNEL_UNKNOWN)
			return 0;
		info->position[n++] = ch;
	}
	return n == VELMORA_CHANNELS;
}
