/* SPDX-License-Identifier: MIT */
/* What module-velmora-sink and module-velmora-source share around their
 * I/O threads: PulseAudio's real-time poll loop, watching the relay link's
 * ready fd and the relay's socket, the thread's message queues and the
 * link, set up and torn down in the order PulseAudio's own modules keep. */
#ifndef VELMORA_MODULE_IO_H
#define VELMORA_MODULE_IO_H

#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <pulsecore/core.h>
#include <pulsecore/module.h>
#include <pulsecore/rtpoll.h>
#include <pulsecore/thread.h>
#include <pulsecore/thread-mq.h>

#include <velmora/client.h>

#include "relay_link.h"

/* Made and freed by the main thread; once the I/O thread runs it alone uses
 * rtpoll, poll_item and the queues' I/O ends, and the link through the
 * link's own atomics. */
struct module_io {
    pa_core *core;
    pa_module *module;
    pa_thread_mq thread_mq;
    int mq_ready;               /* thread_mq was set up */
    pa_rtpoll *rtpoll;
    pa_rtpoll_item *poll_item;  /* [0] the link's ready fd, [1] the relay socket (-1 without) */
    relay_link *link;
    pa_thread *thread;
};

/* Main thread. Each returns 0, or -1 after a line in the log that starts
 * with `module_name`; pa__done's module_io_stop and module_io_done then
 * cope with what was made. */
/* The poll loop and the message queues. */
int module_io_init(struct module_io *io, pa_module *m, const char *module_name);
/* The link (its connecting thread) and its slot in the poll. */
int module_io_link(struct module_io *io, const relay_link_config *config, const char *module_name);
/* The I/O thread. */
int module_io_start(struct module_io *io, const char *thread_name, pa_thread_func_t body, void *userdata,
                    const char *module_name);
/* Ends the I/O thread (PA_MESSAGE_SHUTDOWN) and the message queues: after
 * the sink or source is unlinked, before it is unreferenced. */
void module_io_stop(struct module_io *io);
/* The link, after the I/O thread that may have used it, and the poll. */
void module_io_done(struct module_io *io);

/* I/O thread. */
/* The thread's first steps: real-time where the daemon is, the queues. */
void module_io_thread_begin(struct module_io *io);
/* One wait of the poll loop, watching `client`'s socket (NULL: none):
 * -1 failed, 0 shut down, 1 woken; then *relay_gone when the socket says
 * the relay's end is gone, *connection_ready when the link parked one. */
int module_io_run(struct module_io *io, velmora_client *client, int *relay_gone, int *connection_ready);
/* After a failed wait: asks the main thread to unload the module and waits
 * for the shutdown that follows, as PulseAudio's modules do. */
void module_io_fail(struct module_io *io);

#endif
