/* SPDX-License-Identifier: MIT */
/* The connection of one guest PulseAudio module to velmora-relay, made and
 * remade on a thread of its own so that the module's I/O thread never waits
 * for a connect or an ack.
 *
 * The I/O thread says whether it wants a connection (relay_link_want); while
 * it does and has none, the link's thread connects: at once, then after
 * 50 ms, doubling up to 2 s between tries, and at once again whenever the
 * socket's name appears in its directory (inotify). A connection made is
 * parked until the I/O thread takes it (relay_link_take); relay_link_ready_fd
 * turns readable then, for the I/O thread's poll. One connection is made for
 * each relay_link_want(l, 1): the next comes only once it is wanted again. The I/O thread closes a
 * connection it took itself (velmora_client_close).
 *
 * Threads: relay_link_new and relay_link_free on the main thread;
 * relay_link_want, relay_link_take and relay_link_ready_fd on one thread (the
 * module's I/O thread); everything else on the link's own thread. Nothing
 * here takes a lock: the two threads meet in atomics and eventfds. */
#ifndef VELMORA_RELAY_LINK_H
#define VELMORA_RELAY_LINK_H

#include <stdint.h>

#include <velmora/client.h>

#ifdef __cplusplus
extern "C" {
#endif

/* First and largest pause between two tries, ms. */
#define RELAY_LINK_FIRST_BACKOFF_MS 50u
#define RELAY_LINK_MAX_BACKOFF_MS 2000u

/* The pause after one that lasted `previous_ms` (0: none yet). */
uint32_t relay_link_next_backoff(uint32_t previous_ms);

enum relay_link_log_level { RELAY_LINK_LOG_INFO, RELAY_LINK_LOG_WARN };
typedef void (*relay_link_log_fn)(void *ctx, enum relay_link_log_level level, const char *line);

typedef struct relay_link_config {
    const char *socket_path;   /* required: the link watches its directory */
    uint32_t flags;            /* VELMORA_FLAG_* of the hello */
    int32_t perf;              /* hello's performance mode */
    int32_t ms;                /* hello's device buffer, ms */
    const char *name;          /* client name in the relay's log */
    int32_t ack_timeout_ms;    /* 0: 2000 */
    relay_link_log_fn log;     /* may be NULL; called on the link's thread */
    void *log_ctx;
} relay_link_config;

typedef struct relay_link relay_link;

/* Starts the link's thread, not wanting a connection yet. NULL on failure
 * (out of memory, no eventfd or thread). */
relay_link *relay_link_new(const relay_link_config *config);
/* Stops the thread and closes a connection that was never taken. */
void relay_link_free(relay_link *l);

/* Readable while a connection waits to be taken. */
int relay_link_ready_fd(const relay_link *l);
/* Wanting one (again) starts the tries at once with the first pause. */
void relay_link_want(relay_link *l, int want);
/* The device buffer (ms) the next connection's hello asks for; the
 * config's `ms` until set. */
void relay_link_set_ms(relay_link *l, int32_t ms);
/* The parked connection, or NULL. */
velmora_client *relay_link_take(relay_link *l);

/* How many connects were tried so far (for tests and the log). */
uint32_t relay_link_attempts(const relay_link *l);

#ifdef __cplusplus
}
#endif

#endif
