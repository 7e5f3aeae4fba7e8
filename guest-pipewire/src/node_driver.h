/* SPDX-License-Identifier: MIT */
/*
 * The clock of a node that drives the graph: a timer on the data loop that
 * starts a cycle every quantum, its period corrected by a DLL from how far
 * the relay's ring is from the level the node keeps it at (the way
 * PipeWire's ALSA driver corrects its timer from the device's delay). With
 * no relay the timer runs at the nominal rate, so the graph goes on.
 */
#ifndef VELMORA_PW_NODE_DRIVER_H
#define VELMORA_PW_NODE_DRIVER_H

#include <stdbool.h>
#include <stdint.h>

#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/utils/dll.h>

struct node_driver_ops {
	/* Data thread, at each wake while driving. Sets *err to the ring's
	 * distance from its level in frames (positive: the next wake should
	 * come later) and *delay to the frames between the graph and the
	 * device; false when there is no relay to measure. */
	bool (*measure)(void *data, uint32_t quantum, double *err, int64_t *delay);
};

struct node_driver {
	struct pw_loop *data_loop;
	struct pw_stream *stream;
	const struct node_driver_ops *ops;
	void *ops_data;

	/* data thread */
	struct spa_source *timer;
	struct spa_io_position *position;
	struct spa_io_clock *clock;
	struct spa_dll dll;
	uint64_t next_time;
	uint64_t bw_time;
	uint32_t dll_quantum;
	bool measuring;
	bool streaming;
	bool running;
};

/* Main thread. */
int node_driver_init(struct node_driver *d, struct pw_context *context, struct pw_stream *stream,
		     const struct node_driver_ops *ops, void *ops_data);
void node_driver_clear(struct node_driver *d);
/* Main thread, from the stream's io_changed and state_changed events. */
void node_driver_io_changed(struct node_driver *d, uint32_t id, void *area, uint32_t size);
void node_driver_set_streaming(struct node_driver *d, bool streaming);

/* The level error clamp and the DLL period: at least 256 frames, as
 * PipeWire's ALSA driver has it. */
double node_driver_max_error(uint32_t quantum);

#endif
