/* SPDX-License-Identifier: MIT */
/* The Audio/Source node: the shared microphone's in ring into the graph.
 * It drives the graph from the ring's pace when it is the graph's only
 * device, and rate-matches to the ring's level when another node drives. */
#ifndef VELMORA_PW_SOURCE_NODE_H
#define VELMORA_PW_SOURCE_NODE_H

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include "relay_link.h"

struct source_node;

/* Main thread. Takes `props` (the stream's properties). */
struct source_node *source_node_new(struct pw_context *context, struct pw_core *core,
				 const struct relay_link_config *link_config,
				    struct pw_properties *props, const struct spa_audio_info_raw *info);
void source_node_destroy(struct source_node *s);

#endif
