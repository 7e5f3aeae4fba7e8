// SPDX-License-Identifier: MIT
#include "daemon/exit_play_out.h"

#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include "clients/relay_client.h"
#include "core/clock.h"
#include "ring/ring.h"

namespace relay {

namespace {

constexpr useconds_t LOOK_EVERY_US = 2000;

// True while a served client's out ring still holds frames its stream will
// play. Only serving clients (status_stage 2) have their ring and stream in
// place; a client in teardown (closing) is on its way out already.
bool frames_queued() {
    bool queued = false;
    pthread_mutex_lock(&client_list_lock);
    for (relay_client* c = client_list; c && !queued; c = c->next) {
        if (c->closing.load(std::memory_order_acquire)) continue;
        if (c->status_stage.load(std::memory_order_acquire) < 2 || c->paused.load(std::memory_order_acquire)) continue;
        const ring_header* ring = c->out_ring;
        const uint32_t fill = ring->write_index.load(std::memory_order_acquire) -
                              ring->read_index.load(std::memory_order_acquire);
        // The client writes the ring: a fill past the capacity is no promise of frames.
        queued = fill > 0 && fill <= c->out_ring_capacity;
    }
    pthread_mutex_unlock(&client_list_lock);
    return queued;
}

// Ends the connections' control loops and hello reads: each worker then runs
// client_teardown. The socket is touched only where its worker cannot be
// closing it: a record still awaiting its hello is taken over as an eviction
// takes it (client_admission.h), and one past its hello's settings keeps its
// socket until teardown unlinks it, which client_list_lock holds off. A worker
// between the two is left to the next call.
void hang_up_clients() {
    pthread_mutex_lock(&client_list_lock);
    for (relay_client* c = client_list; c; c = c->next) {
        hello_state awaited = hello_state::awaited;
        const bool evicted = c->hello.compare_exchange_strong(awaited, hello_state::evicted, std::memory_order_acq_rel);
        if (evicted || c->status_stage.load(std::memory_order_acquire) >= 1) (void)shutdown(c->sock, SHUT_RDWR);
    }
    pthread_mutex_unlock(&client_list_lock);
}

}  // namespace

void exit_play_out(int64_t budget_ns) {
    const int64_t deadline = monotonic_ns() + budget_ns;
    while (frames_queued() && monotonic_ns() < deadline) usleep(LOOK_EVERY_US);
    while (client_records_alive.load(std::memory_order_acquire) > 0 && monotonic_ns() < deadline) {
        hang_up_clients();  // again and again: a shutdown twice is harmless, a worker missed once is not
        usleep(LOOK_EVERY_US);
    }
}

}  // namespace relay
