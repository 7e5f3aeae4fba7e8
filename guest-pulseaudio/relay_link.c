/* SPDX-License-Identifier: MIT */
#define _GNU_SOURCE
#include "relay_link.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

struct relay_link {
    relay_link_config config;
    char *socket_path;
    char *name;
    const char *socket_base;  /* the name inside its directory */

    int wake_fd;   /* to the link's thread: want or quit changed */
    int ready_fd;  /* to the I/O thread: a connection is parked */
    int watch_fd;  /* inotify on the socket's directory, -1 without */

    _Atomic int want;
    _Atomic int quit;
    _Atomic int32_t ms;           /* the hello's device buffer, set by the I/O thread */
    _Atomic unsigned want_epoch;  /* bumped by every want(1): restart the tries */
    _Atomic(velmora_client *) parked;
    _Atomic uint32_t attempts;

    pthread_t thread;
};

uint32_t relay_link_next_backoff(uint32_t previous_ms) {
    if (previous_ms == 0) return RELAY_LINK_FIRST_BACKOFF_MS;
    if (previous_ms >= RELAY_LINK_MAX_BACKOFF_MS / 2) return RELAY_LINK_MAX_BACKOFF_MS;
    return previous_ms * 2;
}

static int64_t now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static void say(relay_link *l, enum relay_link_log_level level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
static void say(relay_link *l, enum relay_link_log_level level, const char *fmt, ...) {
    if (!l->config.log) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    l->config.log(l->config.log_ctx, level, line);
}

static void poke(int fd) {
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

static void drain(int fd) {
    uint64_t v;
    while (read(fd, &v, sizeof v) < 0 && errno == EINTR) {
    }
}

/* True when an event names the socket: it was (re)created or moved there. */
static int socket_appeared(relay_link *l) {
    char buf[4096] __attribute__((aligned(__alignof__(struct inotify_event))));
    int seen = 0;
    for (;;) {
        ssize_t n = read(l->watch_fd, buf, sizeof buf);
        if (n <= 0) break;
        for (char *p = buf; p < buf + n;) {
            const struct inotify_event *ev = (const struct inotify_event *)p;
            if (ev->len && strcmp(ev->name, l->socket_base) == 0) seen = 1;
            p += sizeof *ev + ev->len;
        }
    }
    return seen;
}

static int try_connect(relay_link *l, int *last_error) {
    velmora_client_options o;
    velmora_client_options_init(&o);
    o.socket_path = l->socket_path;
    o.flags = l->config.flags;
    o.perf = l->config.perf;
    o.ms = atomic_load(&l->ms);
    o.name = l->name;
    o.ack_timeout_ms = l->config.ack_timeout_ms ? l->config.ack_timeout_ms : 2000;
    velmora_client *c = NULL;
    velmora_connect_error err;
    memset(&err, 0, sizeof err);
    atomic_fetch_add(&l->attempts, 1);
    int rc = velmora_client_connect(&o, &c, &err);
    if (rc < 0) {
        /* One line per kind of failure, not one per try. */
        if (rc != *last_error)
            say(l, RELAY_LINK_LOG_INFO, "velmora-relay at %s: %s; trying again", l->socket_path,
                err.message[0] ? err.message : velmora_strerror(rc));
        *last_error = rc;
        return 0;
    }
    *last_error = 0;
    velmora_client *old = atomic_exchange(&l->parked, c);
    if (old) velmora_client_close(old);  /* never taken: the I/O thread did not want it */
    poke(l->ready_fd);
    return 1;
}

static void *link_thread(void *arg) {
    relay_link *l = arg;
    uint32_t backoff = 0;
    int64_t next_try = 0;
    unsigned epoch = atomic_load(&l->want_epoch);
    int last_error = 0;
    /* One connection per want: once the I/O thread has taken it, the
     * parked slot is empty again while the I/O thread still wants, and a
     * second connection made then would only be closed by it (a stream
     * opened and closed on the phone, and a "gone" line in the relay's log
     * before the sink ever suspended). */
    int made = 0;
    while (!atomic_load(&l->quit)) {
        const int want = atomic_load(&l->want);
        const unsigned e = atomic_load(&l->want_epoch);
        if (e != epoch) {  /* wanted anew: try at once */
            epoch = e;
            backoff = 0;
            next_try = 0;
            made = 0;
        }
        const int trying = want && !made && !atomic_load(&l->parked);
        if (trying && now_ms() >= next_try) {
            if (try_connect(l, &last_error)) {
                made = 1;
                backoff = 0;
                next_try = 0;
            } else {
                backoff = relay_link_next_backoff(backoff);
                next_try = now_ms() + backoff;
            }
            continue;
        }
        int timeout = -1;
        if (trying) {
            int64_t left = next_try - now_ms();
            timeout = left < 0 ? 0 : left > INT_MAX ? INT_MAX : (int)left;
        }
        struct pollfd p[2] = {{.fd = l->wake_fd, .events = POLLIN}, {.fd = l->watch_fd, .events = POLLIN}};
        int n = poll(p, l->watch_fd >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno != EINTR) break;
        if (p[0].revents & POLLIN) drain(l->wake_fd);
        if (l->watch_fd >= 0 && (p[1].revents & POLLIN) && socket_appeared(l)) {
            /* The relay binds before it listens: a try refused right
             * after the name appeared comes again after the first pause. */
            backoff = 0;
            next_try = 0;
        }
    }
    return NULL;
}

static char *dup_or_empty(const char *s) { return strdup(s ? s : ""); }

relay_link *relay_link_new(const relay_link_config *config) {
    if (!config || !config->socket_path || !config->socket_path[0]) return NULL;
    relay_link *l = calloc(1, sizeof *l);
    if (!l) return NULL;
    l->config = *config;
    l->socket_path = dup_or_empty(config->socket_path);
    l->name = dup_or_empty(config->name);
    l->wake_fd = eventfd(0, EFD_CLOEXEC);
    l->ready_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    l->watch_fd = -1;
    atomic_init(&l->want, 0);
    atomic_init(&l->quit, 0);
    atomic_init(&l->ms, config->ms);
    atomic_init(&l->want_epoch, 0);
    atomic_init(&l->parked, NULL);
    atomic_init(&l->attempts, 0);
    if (!l->socket_path || !l->name || l->wake_fd < 0 || l->ready_fd < 0) goto fail;

    char *slash = strrchr(l->socket_path, '/');
    l->socket_base = slash ? slash + 1 : l->socket_path;
    char dir[PATH_MAX];
    if (!slash) {
        snprintf(dir, sizeof dir, ".");
    } else if (slash == l->socket_path) {
        snprintf(dir, sizeof dir, "/");
    } else {
        snprintf(dir, sizeof dir, "%.*s", (int)(slash - l->socket_path), l->socket_path);
    }
    /* Without a watch (no such directory yet, no inotify) the pauses alone
     * find the relay again. */
    l->watch_fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (l->watch_fd >= 0 && inotify_add_watch(l->watch_fd, dir, IN_CREATE | IN_MOVED_TO | IN_ATTRIB) < 0) {
        close(l->watch_fd);
        l->watch_fd = -1;
    }
    if (pthread_create(&l->thread, NULL, link_thread, l) != 0) goto fail;
    return l;

fail:
    if (l->wake_fd >= 0) close(l->wake_fd);
    if (l->ready_fd >= 0) close(l->ready_fd);
    if (l->watch_fd >= 0) close(l->watch_fd);
    free(l->socket_path);
    free(l->name);
    free(l);
    return NULL;
}

void relay_link_free(relay_link *l) {
    if (!l) return;
    atomic_store(&l->quit, 1);
    poke(l->wake_fd);
    pthread_join(l->thread, NULL);
    velmora_client_close(atomic_exchange(&l->parked, NULL));
    close(l->wake_fd);
    close(l->ready_fd);
    if (l->watch_fd >= 0) close(l->watch_fd);
    free(l->socket_path);
    free(l->name);
    free(l);
}

int relay_link_ready_fd(const relay_link *l) { return l->ready_fd; }

void relay_link_set_ms(relay_link *l, int32_t ms) { atomic_store(&l->ms, ms); }

void relay_link_want(relay_link *l, int want) {
    if (want) atomic_fetch_add(&l->want_epoch, 1);
    atomic_store(&l->want, want ? 1 : 0);
    poke(l->wake_fd);
}

velmora_client *relay_link_take(relay_link *l) {
    uint64_t v;
    (void)!read(l->ready_fd, &v, sizeof v);  /* non-blocking: clears the readiness */
    return atomic_exchange(&l->parked, NULL);
}

uint32_t relay_link_attempts(const relay_link *l) { return atomic_load(&l->attempts); }
