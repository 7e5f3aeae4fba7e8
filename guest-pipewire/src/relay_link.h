/* SPDX-License-Identifier: MIT */
/*
 * One node's connection to velmora-relay: made and remade on the main loop,
 * handed to the data loop, which alone writes and reads its rings.
 */
#ifndef VELMORA_PW_RELAY_LINK_H
#define VELMORA_PW_RELAY_LINK_H

#include <stdbool.h>
#include <stdint.h>

#include <pipewire/pipewire.h>
#include <velmora/client.h>

struct relay_link;

struct relay_link_config {
	const char *socket_path; /* NULL or "" = the library's default */
	const char *client_name;
	bool mic;                /* ask for the shared microphone (in ring) */
	bool adaptive;           /* let the relay grow the ring after underruns */
};

/* Backoff between failed connects: doubles from the first to the last. */
#define RELAY_LINK_BACKOFF_FIRST_MS 50
#define RELAY_LINK_BACKOFF_MAX_MS 2000

/* Main thread. Connects only while wanted; NULL on allocation failure
 * only. */
struct relay_link *relay_link_new(struct pw_context *context, const struct relay_link_config *config);
void relay_link_destroy(struct relay_link *link);

/* Main thread. A node wants the relay while it runs: then the link
 * connects at once and keeps trying after a failure or a loss (with the
 * backoff, and at once when the socket appears); not wanted, it lets the
 * relay go, so that an idle node costs the relay no stream. */
void relay_link_set_wanted(struct relay_link *link, bool wanted);

/* Main thread: true while a connection is handed to the data loop. */
bool relay_link_connected(struct relay_link *link);
/* Main thread: the device timing of the current connection, false when none. */
bool relay_link_ack(struct relay_link *link, velmora_ack_info *ack);
/* Main thread: connections made so far (1 after the first). */
uint32_t relay_link_generation(struct relay_link *link);

/* Data thread: the connection to use now, or NULL while the relay is gone.
 * `fresh` is set once per connection, on the first call that returns it,
 * for the caller's re-priming. */
velmora_client *relay_link_rt_client(struct relay_link *link, bool *fresh);
/* Data thread: a call on the connection failed for good; it is not handed
 * out again and the main loop is told to reconnect. */
void relay_link_rt_lost(struct relay_link *link);

#endif
