// SPDX-License-Identifier: MIT
// Which connections the accept loop takes, and which it lets go to make room.
//
// At most `max_clients` records are on client_list, served clients, clients
// still in their handshake and records being torn down alike, so the number
// of client threads and descriptors stays bounded. Connections that have not
// sent their hello may hold at most half of those places; past that, and
// whenever the list is full, the oldest connection still without a hello is
// shut down first. An idle connection thus never keeps out a client that
// speaks the protocol, and the hello needs no deadline of its own: an idle
// connection stays as long as nobody needs its place.
//
// Eviction and the worker's hello read race for the record's `hello` word:
// the accept loop moves it from awaited to evicted, the worker from awaited to
// received, each with one compare-exchange. Only the accept loop's win lets it
// touch the socket (shutdown, under client_list_lock); a worker that lost
// leaves closing the socket to client_teardown, which closes it only after
// the record left client_list.
#pragma once

#include "clients/relay_client.h"

namespace relay {

// The default of --max-clients: what a phone carries without strain (each
// served client holds an output stream, a thread and a few descriptors).
inline constexpr int DEFAULT_MAX_CLIENTS = 64;

// Descriptors a served client may hold (socket, rings, what the platform's
// streams take), and those the process keeps for itself (standard streams,
// listening socket, wake pipe, log, microphone, FIFO, settings file).
inline constexpr long FDS_PER_CLIENT = 8;
inline constexpr long FDS_RESERVED = 32;

// The client limit lowered, when needed, so that that many clients fit the
// descriptor limit `open_files` (RLIMIT_NOFILE); at least 1. Without it,
// clients that sent their hello could fail their handshake on EMFILE.
/* main thread */
int admission_fit_descriptor_limit(int max_clients, unsigned long long open_files);

enum class admission_verdict {
    accept,  // take the next connection
    wait,    // full, but places are coming free: wait for a connection to close
    refuse,  // full of clients that said hello: take the connection and close it
};

struct admission {
    admission_verdict verdict;
    bool evicted;  // the oldest connection without a hello was shut down for it
};

// Connections without a hello that may be open at once.
/* any thread */
int admission_idle_limit(int max_clients);

// Decides for the next connection (accept loop); may shut one idle
// connection down. Takes client_list_lock.
/* accept loop */
admission admission_decide(int max_clients);

// Shuts the oldest connection without a hello down, when there is one (the
// accept loop, when descriptors, memory or threads ran short). Takes
// client_list_lock.
/* accept loop */
bool admission_evict_oldest();

}  // namespace relay
