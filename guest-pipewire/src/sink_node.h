/* SPDX-License-Identifier: MIT */
/* The Audio/Sink node: what the graph plays goes into the relay's out ring.
 * It drives the graph from the relay's pace when it is the graph's driver
 * and rate-matches to the ring's level when another node drives. */
#ifndef VELMORA_PW_SINK_NODE_H
#define VELMORA_PW_SINK_NODE_H

#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include "relay_link.h"

struct sink_node;

/* Main thread. Takes `props` (the stream's properties). */
struct sink_node *sink_node_new(struct pw_context *context, struct pw_core *core,
				 const struct relay_link_config *link_config,
				struct pw_properties *props, const struct spa_audio_info_raw *info);
void sink_node_destroy(struct sink_node *s);
/* Main thread: announces the relay side's latency again when it changed. */
void sink_node_update_latency(struct sink_node *s);

#endif
