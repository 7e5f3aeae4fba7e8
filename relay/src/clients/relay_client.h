// SPDX-License-Identifier: MIT
// One record per accepted connection, and the registry of live clients.
//
// The fields are grouped by the thread that writes them; each group says who
// that is. relay/ARCHITECTURE.md has the threads, the lock order and who may
// call AAudio on which handle. In short:
//  - serial, peer_pid, peer_uid, connected_ns, sock: set by relay_client_new,
//    before the record is listed; never change (sock is closed by teardown).
//  - settings (id .. backoff_max): written by the client's worker during the
//    handshake, before the stream exists; output_open (handshake or reopen
//    worker) applies the runtime overrides to perf_mode, ms, bf and mbf.
//    mbf is also read by the data callback, hence atomic.
//  - hello: the worker moves it from awaited when its hello read ends;
//    the accept loop moves it from awaited to evicted (under client_list_lock)
//    when it closes the connection to make room. Whoever wins the exchange
//    owns the next step; see client_admission.h.
//  - status_stage: how far the handshake got, published with release so that
//    status readers (acquire) may read what that stage completed: 1 = the
//    hello's settings (id, name, flags), 2 = serving (rings and stream).
//  - stream: replaced only under `lock`; callbacks read it with acquire loads.
//  - mic_on: only under `lock`.
//  - paused: written under `lock` by the client's worker (CTL_PAUSE_OUTPUT,
//    CTL_RESUME_OUTPUT) together with the pause or start of `stream`; the
//    data callback and the supervisor read it (acquire).
//  - first_frame_seen: the data callback holding ring_consumer; drain_mark:
//    stored by the client's worker (CTL_DRAINING, release), cleared by that
//    callback (compare-and-swap) once the client writes again; status readers
//    read it (acquire). output/playing_span.h has the rule; neither is reset by
//    output_open, as a replaced stream plays the same ring on.
//  - ring_consumer: the out ring's consumer token (core/callback_token.h).
//    Only the data callback holding it steps the out ring and writes the
//    stream state below; only a callback of the current stream takes it.
//  - stream state (xruns_seen .. ring_target_cap): single words written by
//    output_open and by the data callback holding ring_consumer, with no lock
//    and no ordering between the two: relaxed atomics.
//  - perf_granted, sharing_granted, stream_capacity: what the current stream
//    got, written by output_open.
//  - watchdog_seen_ns, watchdog_callbacks: the supervisor's, reset by output_open.
//  - reopen (reopen_handoff.h), reopens, reopen_reason, reopen_failures: the
//    reopen hand-off; reopens and reopen_reason are written by the caller that
//    starts a worker, reopen_failures by the worker.
//  - closing: set first thing by client_teardown; others skip such a client.
//  - log_repeats, mic_wanted, mic_switches, control_bytes: the client's worker
//    thread alone (control loop and teardown).
#pragma once

#include <aaudio/AAudio.h>
#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "clients/client_log.h"
#include "clients/mic_switch_limit.h"
#include "core/callback_token.h"
#include "core/reopen_handoff.h"
#include "ring/ring.h"
#include "text/display_text.h"

namespace relay {

enum class hello_state : int32_t {
    awaited,   // accepted, the worker still waits for the hello
    received,  // the hello read has ended (with a hello or not)
    evicted,   // the accept loop shut the connection down to make room
};
inline constexpr size_t CONTROL_READ_BYTES = 512;  // control messages taken per read, at most

struct relay_client {
    // --- Set before the record is listed (relay_client_new, accept loop); never change.
    uint64_t serial = 0;      // unique for the relay's life; 1 = the first connection
    int32_t peer_pid = 0;     // SO_PEERCRED; 0 when unknown
    int64_t peer_uid = -1;    // SO_PEERCRED; -1 when unknown
    int64_t connected_ns = 0; // monotonic_ns() at accept
    int32_t sock = -1;        // closed by client_teardown; shut down (not closed) by an eviction

    // --- List links, each under its list's lock.
    relay_client* next = nullptr;         // client_list link, under client_list_lock
    relay_client* status_next = nullptr;  // status_list link, under status_list_lock

    // --- Settings: the client worker's, from the hello, before the stream
    // exists. output_open (client worker or reopen worker) applies the runtime
    // overrides to perf_mode, ms, bf and mbf; mbf is read by the data callback.
    int32_t id = 0;
    char name[64] = {};
    // The name as the log shows it (text/display_text.h): its bytes are the
    // client's choice, and raw they could forge log lines or drive the
    // terminal that shows them. Escaped once, so no log call has to.
    char shown_name[velmora::text::escaped_capacity(sizeof name - 1)] = {};
    std::atomic<int32_t> perf_mode{0};    // 10, 11 or 12
    int32_t sharing_mode = 0;             // 0 exclusive, 1 shared
    int32_t adaptive = 0;
    int32_t decay = 0;
    int32_t watchdog = 0;
    int32_t mic = 0;
    std::atomic<int32_t> ms{0};           // wanted device buffer, ms
    int32_t maxms = 0;                    // as the hello gave it
    std::atomic<int32_t> bf{0};           // wanted device buffer, frames
    std::atomic<int32_t> mbf{0};          // largest device buffer, frames
    uint64_t stall_ns = 0;
    uint64_t decay_quiet_ns = 0;
    uint64_t decay_window_ns = 0;
    uint32_t backoff_max = 0;

    // --- The handshake's state, published for status readers.
    std::atomic<hello_state> hello{hello_state::awaited};  // see client_admission.h
    std::atomic<int32_t> status_stage{0};

    // --- Rings: made by the client worker in the handshake, released by
    // client_teardown. The capture callback reads in_ring (acquire).
    int32_t out_ring_fd = -1;
    ring_header* out_ring = nullptr;
    uint32_t out_ring_capacity = 0;  // what we created; never the header's copy
    int32_t in_ring_fd = -1;
    std::atomic<ring_header*> in_ring{nullptr};  // published complete, read by the capture callback
    uint32_t in_ring_capacity = 0;

    // --- The client's lock and what it guards.
    pthread_mutex_t lock;  // guards mic_on and the replacement of stream
    std::atomic<AAudioStream*> stream{nullptr};  // replaced under lock; callbacks load it with acquire
    int32_t mic_on = 0;    // under lock
    std::atomic<int32_t> paused{0};  // written under lock with the stream's pause or start; read anywhere

    // --- The out ring's one consumer: held by the data callback that drains
    // it, taken only by a callback of the current stream (callback_token.h).
    callback_token ring_consumer;

    // --- The playing span (output/playing_span.h): from the first published
    // frame to the drain; underruns count and the latency adapts only inside it.
    std::atomic<uint32_t> first_frame_seen{0};
    std::atomic<uint64_t> drain_mark{0};  // 0 = not draining

    // --- Stream state: output_open resets it, the data callback holding
    // ring_consumer writes it; single words, relaxed.
    std::atomic<int32_t> xruns_seen{0};
    std::atomic<int64_t> last_callback_ns{0};  // the supervisor also writes it (watchdog)
    std::atomic<int64_t> last_grow_ns{0};
    std::atomic<int64_t> last_decay_ns{0};
    std::atomic<int32_t> open_buffer_frames{0};
    std::atomic<int32_t> decay_floor{0};
    std::atomic<uint32_t> backoff{0};
    std::atomic<uint32_t> callbacks{0};
    std::atomic<int32_t> ring_target_cap{0};

    // --- What the current stream got: output_open.
    std::atomic<int32_t> perf_granted{0};
    std::atomic<int32_t> sharing_granted{-1};
    std::atomic<int32_t> stream_capacity{0};  // frames

    // --- The supervisor's (stall watchdog); reset by output_open.
    std::atomic<int64_t> watchdog_seen_ns{0};
    std::atomic<uint32_t> watchdog_callbacks{0};

    // --- Reopens. reopen.busy: claimed by the caller that starts a worker
    // (error callback or supervisor), given back by the worker. reopen.again:
    // set by every request, cleared as each attempt begins. reopen.threads:
    // workers alive for this record; client_teardown frees the record only
    // at 0, since a worker gives reopen.busy back before it has finished
    // reading the record (reopen_handoff.h). reopens, reopen_reason: written
    // by the caller that won the claim. reopen_failures: by the worker.
    reopen_handoff reopen;
    std::atomic<uint32_t> reopens{0};
    std::atomic<const char*> reopen_reason{nullptr};  // a string literal; null = never reopened
    std::atomic<uint32_t> reopen_failures{0};  // attempts whose open gave no stream, over the client's life

    // --- Set first thing by client_teardown (then reopen.cancel); every other
    // thread skips such a client.
    std::atomic<int32_t> closing{0};

    // --- The client worker's alone (control loop and teardown).
    repeat_filter log_repeats;            // this client's lines from its worker
    int32_t mic_wanted = 0;               // what CTL_MIC_ON / CTL_MIC_OFF asked for last; mic_on follows
    mic_switch_limit mic_switches;        // when mic_on last changed
    unsigned char control_bytes[CONTROL_READ_BYTES] = {};  // read, not yet handled
    uint32_t control_have = 0;            // bytes in control_bytes
};

extern relay_client* client_list;          // newest first
extern pthread_mutex_t client_list_lock;  // guards client_list and every walk over it

// The same records on a second list with its own lock, for status readers:
// the capture callback holds client_list_lock, and a status reader must never
// make it wait. No audio callback takes status_list_lock. A record is on both
// lists or on neither: client_list_push and client_list_unlink see to both,
// so a reader holding status_list_lock sees only records (and their rings)
// that client_teardown has not started to release. Lock order: status_list_lock
// before a client's `lock`; never together with client_list_lock.
// Records made by relay_client_new and not yet freed: the stop waits for them.
extern std::atomic<int32_t> client_records_alive;

extern relay_client* status_list;          // newest first
extern pthread_mutex_t status_list_lock;

// A zeroed record for an accepted connection (nullptr when out of memory),
// with its serial, its peer's credentials and its connect time.
/* accept loop */
relay_client* relay_client_new(int sock);
/* client worker */
void relay_client_free(relay_client* c);

/* accept loop */
void client_list_push(relay_client* c);
/* client worker */
void client_list_unlink(relay_client* c);

}  // namespace relay
