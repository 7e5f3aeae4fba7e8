// SPDX-License-Identifier: MIT
#include "clients/relay_client.h"

#include <new>
#include <sys/socket.h>

#include "core/clock.h"
#include "core/relay_stats.h"

namespace relay {

relay_client* client_list = nullptr;
pthread_mutex_t client_list_lock = PTHREAD_MUTEX_INITIALIZER;
relay_client* status_list = nullptr;
pthread_mutex_t status_list_lock = PTHREAD_MUTEX_INITIALIZER;

namespace {

// Walks the pointers that lead to each record rather than the records, so removing the head needs
// no special case; `link` selects which list's chain to follow. The caller holds that list's lock.
// A record that isn't found leaves the list as it was.
void unlink_from(relay_client** head, relay_client* c, relay_client* relay_client::*link) {
    for (relay_client** p = head; *p; p = &((*p)->*link)) {
        if (*p == c) {
            *p = c->*link;
            c->*link = nullptr;
            return;
        }
    }
}

}  // namespace

std::atomic<int32_t> client_records_alive{0};

relay_client* relay_client_new(int sock) {
    auto* c = new (std::nothrow) relay_client;
    // Returns before the count and the serial move, so a failed allocation uses up neither.
    if (!c) return nullptr;
    client_records_alive.fetch_add(1, std::memory_order_relaxed);
    pthread_mutex_init(&c->lock, nullptr);
    c->sock = sock;
    c->in_ring_fd = -1;
    c->out_ring_fd = -1;
    // fetch_add yields the value before the increment: 0 accepted so far gives serial 1.
    c->serial = relay_stats.connections_accepted.fetch_add(1, std::memory_order_relaxed) + 1;
    c->connected_ns = monotonic_ns();
    ucred cred{};
    socklen_t len = sizeof cred;
    // On failure or a short result the record keeps its defaults, pid 0 and uid -1.
    if (sock >= 0 && getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred) {
        c->peer_pid = cred.pid;
        c->peer_uid = cred.uid;
    }
    return c;
}

// Closes no descriptor and releases no ring or stream; those must be gone by now.
void relay_client_free(relay_client* c) {
    pthread_mutex_destroy(&c->lock);
    delete c;
    // Release: whoever sees the count fall also sees everything the owner did
    // before, the close of the client's stream among it.
    client_records_alive.fetch_sub(1, std::memory_order_release);
}

void client_list_push(relay_client* c) {
    pthread_mutex_lock(&client_list_lock);
    c->next = client_list;
    client_list = c;
    pthread_mutex_unlock(&client_list_lock);

    // Taken only after the first lock is dropped, since the two are never held together; in
    // between, the record is on client_list alone.
    pthread_mutex_lock(&status_list_lock);
    c->status_next = status_list;
    status_list = c;
    pthread_mutex_unlock(&status_list_lock);
}

void client_list_unlink(relay_client* c) {
    pthread_mutex_lock(&client_list_lock);
    unlink_from(&client_list, c, &relay_client::next);
    pthread_mutex_unlock(&client_list_lock);

    pthread_mutex_lock(&status_list_lock);
    unlink_from(&status_list, c, &relay_client::status_next);
    pthread_mutex_unlock(&status_list_lock);
}

}  // namespace relay
