// SPDX-License-Identifier: MIT
#include "net/accept_loop.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "core/accept_wake.h"
#include "net/client_admission.h"
#include "worker/client_thread.h"
#include "worker/client_worker.h"
#include "core/clock.h"
#include "net/listen_socket.h"
#include "clients/relay_client.h"
#include "log/relay_log.h"
#include "core/relay_stats.h"
#include "net/stop_signals.h"
#include "core/time_units.h"

namespace relay {

namespace {

constexpr int RESOURCE_WAIT_MS = 100;
constexpr int64_t RUN_CLEARED_NS = 2000000000;  // no accept failure for 2 s

// A condition that is logged when it starts and, with how often it happened,
// when it ends; so a flood of the same trouble costs two lines.
class log_run {
public:
    // True for the first event of a run: the caller logs it.
    bool note() { return count_++ == 0; }
    // Ends a run; the events it held (0 when there was none).
    unsigned end() {
        const unsigned n = count_;
        count_ = 0;
        return n;
    }

private:
    unsigned count_ = 0;
};

bool resource_shortage(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS; }
bool one_connection_failed(int err) { return err == ECONNABORTED || err == EPROTO; }

// Waits until a connection closed (or another wake-up) or `timeout_ms` passed.
void wait_for_a_close(int timeout_ms) {
    const int wake = accept_wake_fd();
    if (wake < 0) {
        timespec t{0, static_cast<long>(timeout_ms * NS_PER_MS)};
        nanosleep(&t, nullptr);
        return;
    }
    pollfd p{wake, POLLIN, 0};
    (void)poll(&p, 1, timeout_ms);  // EINTR: a signal; the caller looks at stop_requested
    accept_wake_drain();
}

// Waits for a connection on `listen_fd`. False when woken for anything else
// (a stop, a replacement socket, a connection that closed): look again.
bool wait_for_connection(int listen_fd) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {accept_wake_fd(), POLLIN, 0}};
    const nfds_t n = fds[1].fd >= 0 ? 2 : 1;
    const int r = poll(fds, n, -1);
    if (r < 0) return errno != EINTR;  // let accept report a broken socket
    if (n == 2 && fds[1].revents != 0) {
        accept_wake_drain();
        return false;
    }
    return fds[0].revents != 0;
}

struct accept_runs {
    log_run failures, refusals, evictions;
    int64_t last_failure_ns = 0;
};

void note_admission(const admission& a, int max_clients, accept_runs& runs) {
    if (a.evicted) {
        if (runs.evictions.note())
            relay_log("connections without a hello fill their share of --max-clients %d: closing the oldest ones",
                      max_clients);
    } else if (unsigned n = runs.evictions.end()) {
        relay_log("closed %u connections without a hello to make room", n);
    }
    if (a.verdict == admission_verdict::refuse) {
        if (runs.refusals.note()) relay_log("client limit %d reached - refusing connections", max_clients);
    } else if (a.verdict == admission_verdict::accept) {
        if (unsigned n = runs.refusals.end()) relay_log("client limit: refused %u connections", n);
    }
}

void start_client(int conn) {
    relay_client* c = relay_client_new(conn);
    if (!c) {
        relay_stats_add(relay_stats.refused_errors);
        close(conn);
        return;
    }
    client_list_push(c);
    if (client_thread_start(c) != 0) {
        relay_stats_add(relay_stats.refused_errors);
        client_teardown(c);
        // Threads ran short: the place an idle connection holds is worth more
        // to the next client.
        admission_evict_oldest();
    }
}

}  // namespace

void accept_loop(int max_clients) {
    accept_runs runs;
    for (;;) {
        if (stop_requested()) return;
        const int listen_fd = listen_socket_current();
        if (listen_fd < 0) return;
        if (!wait_for_connection(listen_fd)) continue;

        const admission a = admission_decide(max_clients);
        note_admission(a, max_clients, runs);
        if (a.verdict == admission_verdict::wait) {
            wait_for_a_close(RESOURCE_WAIT_MS);
            continue;
        }

        const int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            const int err = errno;
            if (err == EINTR || err == EAGAIN || err == EWOULDBLOCK) continue;
            if (!resource_shortage(err) && !one_connection_failed(err)) {
                relay_log("accept: %s", strerror(err));
                return;
            }
            relay_stats_add(relay_stats.accept_transient_failures);
            if (runs.failures.note()) relay_log("accept: %s - retrying", strerror(err));
            runs.last_failure_ns = monotonic_ns();
            if (resource_shortage(err)) {
                admission_evict_oldest();
                wait_for_a_close(RESOURCE_WAIT_MS);
            }
            continue;
        }
        // While descriptors are short, accepts that take a place just made
        // free alternate with failures: the run ends only after a quiet spell.
        if (monotonic_ns() - runs.last_failure_ns >= RUN_CLEARED_NS) {
            if (unsigned n = runs.failures.end()) relay_log("accept: working again after %u failures", n);
        }

        if (a.verdict == admission_verdict::refuse) {
            relay_stats_add(relay_stats.refused_cap);
            close(conn);  // the peer reads the end of the stream instead of an ack
            continue;
        }
        start_client(conn);
    }
}

}  // namespace relay
