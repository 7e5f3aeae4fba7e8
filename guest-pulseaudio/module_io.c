/* SPDX-License-Identifier: MIT */
#include "module_io.h"

#include <poll.h>

#include <pulse/util.h>
#include <pulsecore/log.h>

/* Runs the PulseAudio side of a module's I/O thread: one poll loop that wakes for a timer, a
   message, the link's ready fd or the relay's socket. Init, link and start go in that order, since
   the link's slot needs the rtpoll and the thread's waits use that slot. The thread calls begin
   once, then run in a loop, and fail when a wait returns a negative value. Stop comes before done,
   which frees the link and the poll. */
int module_io_init(struct module_io *io, pa_module *m, const char *module_name) {
    io->core = m->core;
    io->module = m;
    io->rtpoll = pa_rtpoll_new();
    if (pa_thread_mq_init(&io->thread_mq, m->core->mainloop, io->rtpoll) < 0) {
        pa_log("%s: pa_thread_mq_init() failed", module_name);
        return -1;
    }
    io->mq_ready = 1;
    return 0;
}

int module_io_link(struct module_io *io, const relay_link_config *config, const char *module_name) {
    if (!(io->link = relay_link_new(config))) {
        pa_log("%s: cannot start the thread that connects to velmora-relay", module_name);
        return -1;
    }
    io->poll_item = pa_rtpoll_item_new(io->rtpoll, PA_RTPOLL_NEVER, 2);
    unsigned n;
    struct pollfd *p = pa_rtpoll_item_get_pollfd(io->poll_item, &n);
    p[0].fd = relay_link_ready_fd(io->link);
    p[0].events = POLLIN;
    /* poll() skips a negative fd, so this slot stays idle until module_io_run puts a client's
       socket in it. */
    p[1].fd = -1;
    p[1].events = POLLIN;
    return 0;
}

int module_io_start(struct module_io *io, const char *thread_name, pa_thread_func_t body, void *userdata,
                    const char *module_name) {
    if (!(io->thread = pa_thread_new(thread_name, body, userdata))) {
        pa_log("%s: cannot start the I/O thread", module_name);
        return -1;
    }
    return 0;
}

void module_io_stop(struct module_io *io) {
    if (io->thread) {
        /* Blocks until the I/O thread has taken the message, in its poll loop or in
           module_io_fail's wait; pa_thread_free then joins it. */
        pa_asyncmsgq_send(io->thread_mq.inq, NULL, PA_MESSAGE_SHUTDOWN, NULL, 0, NULL);
        pa_thread_free(io->thread);
        io->thread = NULL;
    }
    if (io->mq_ready) pa_thread_mq_done(&io->thread_mq);
    io->mq_ready = 0;
}

void module_io_done(struct module_io *io) {
    relay_link_free(io->link);
    io->link = NULL;
    if (io->poll_item) pa_rtpoll_item_free(io->poll_item);
    io->poll_item = NULL;
    if (io->rtpoll) pa_rtpoll_free(io->rtpoll);
    io->rtpoll = NULL;
}

void module_io_thread_begin(struct module_io *io) {
    pa_log_debug("Thread starting up");
    if (io->core->realtime_scheduling) pa_thread_make_realtime(io->core->realtime_priority);
    pa_thread_mq_install(&io->thread_mq);
}

int module_io_run(struct module_io *io, velmora_client *client, int *relay_gone, int *connection_ready) {
    unsigned n;
    struct pollfd *p = pa_rtpoll_item_get_pollfd(io->poll_item, &n);
    p[0].revents = p[1].revents = 0;
    /* Set before every wait, because the caller may have gained or dropped its client since the
       last one. */
    p[1].fd = client ? velmora_client_socket_fd(client) : -1;
    *relay_gone = *connection_ready = 0;

    int ret = pa_rtpoll_run(io->rtpoll);
    if (ret <= 0) return ret;

    /* The poll may have moved the descriptors: asked again. */
    p = pa_rtpoll_item_get_pollfd(io->poll_item, &n);
    *relay_gone = client && p[1].fd >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) &&
                  velmora_client_check(client) != 0;
    *connection_ready = (p[0].revents & POLLIN) != 0;
    return 1;
}

void module_io_fail(struct module_io *io) {
    pa_asyncmsgq_post(io->thread_mq.outq, PA_MSGOBJECT(io->core), PA_CORE_MESSAGE_UNLOAD_MODULE, io->module, 0, NULL,
                      NULL);
    /* The post above does not block. Returning before the shutdown arrives would leave
       module_io_stop's blocking send with no thread to answer it. */
    pa_asyncmsgq_wait_for(io->thread_mq.inq, PA_MESSAGE_SHUTDOWN);
}
