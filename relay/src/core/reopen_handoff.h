// SPDX-License-Identifier: MIT
// The hand-off between an error callback that asks for a stream to be
// replaced and the detached worker thread that replaces it. The output side
// (one per client) and the shared microphone use the same words.
//
// States of `busy`, moved only by the functions below:
//   0 idle     -> 1 claimed   reopen_claim: compare-and-swap by the caller
//                             that starts the worker; a caller that loses the
//                             swap only leaves `again` set for the worker.
//   1 claimed  -> 0 idle      reopen_spawn, when the thread cannot be made;
//                             reopen_worker_loop, when an attempt says stop
//                             (the owner is closing), when a pause ends in
//                             `cancel`, or when no request came in since the
//                             last attempt began.
//   0 idle     -> 1 claimed   reopen_worker_loop again, when a request set
//                             `again` just after busy was given back and no
//                             other caller claimed it first.
// `again` is set by every request and cleared as each attempt begins: a
// request that lands during an attempt buys exactly one more attempt.
// `threads` counts worker threads from just before their creation until
// their last access of the owner's record.
//
// An attempt whose open failed while the old stream is gone (reopen_gone)
// says retry: the worker keeps `busy` and tries again after a pause of 20 ms,
// doubling up to 2 s (reopen_burst), until a stream opens or the owner
// cancels. `cancel` (0 -> 1, once, by the owner: reopen_cancel) ends such a
// pause at once; the worker then gives `busy` back without another attempt.
// `lost` is the stream whose own error callback said it is gone (the last
// one that did); the worker that replaces it clears it.
//
// The invariant client_teardown relies on: once the owner is marked closing,
// has cancelled, and its stream can no longer raise errors, `threads` only
// falls, and at 0 no worker will read the record again. busy == 0 alone does
// not say that, because a worker gives busy back before it has left the
// record.
#pragma once

#include <aaudio/AAudio.h>
#include <atomic>
#include <cstdint>

namespace relay {

struct reopen_handoff {
    std::atomic<int32_t> busy{0};     // 1 while a worker owns the replacement
    std::atomic<int32_t> again{0};    // 1 when a request came after the current attempt began
    std::atomic<int32_t> threads{0};  // worker threads not yet past their last access of the owner
    std::atomic<int32_t> cancel{0};   // 1 once the owner goes away; futex word of the worker's pauses
    std::atomic<AAudioStream*> lost{nullptr};  // reported gone by its own error callback; null = none
};

// What one attempt of a reopen worker came to.
enum class reopen_outcome {
    done,   // replaced, or kept an old stream that still plays
    retry,  // nothing opened and the old stream is gone: again after a pause
    stop,   // the owner is closing
};

// The failed attempts of one worker in a row, for the attempt's log lines and
// the pause before the next attempt. The worker's own; reset when an attempt
// is done.
struct reopen_burst {
    uint32_t failures = 0;      // attempts in a row that ended in retry
    uint32_t next_wait_ms = 0;  // pause before the next attempt
    uint32_t unlogged_ms = 0;   // pauses since the last failure that was logged
};

inline constexpr uint32_t REOPEN_BACKOFF_FIRST_MS = 20;
inline constexpr uint32_t REOPEN_BACKOFF_MAX_MS = 2000;
inline constexpr uint32_t REOPEN_LOG_EVERY_MS = 5000;  // a burst's "retrying" lines, at most one per this much pausing

// The errors after which a stream is given up and a new one is opened.
/* any thread */
bool is_reopen_error(aaudio_result_t error);

// Notes that `stream`'s own error callback reported one of the reopen errors.
// The platform reports them for a stream that is gone (its data callbacks
// have ended; the host engine disconnects it the same way), so the stream
// counts as gone whatever state it still reports.
/* error callback */
void reopen_mark_lost(reopen_handoff* h, AAudioStream* stream);

// True when `stream` will never call back again: none at all, marked lost,
// or in a state without callbacks (disconnected, closing, closed, unknown).
// `started`: the relay holds it started, so stopped, paused, flushed and
// merely open are as final (nobody else starts it again).
/* reopen worker */
bool reopen_gone(const reopen_handoff* h, AAudioStream* stream, bool started);

// After `old` was swapped out: clears `lost` when it still names `old`.
/* reopen worker */
void reopen_forget_lost(reopen_handoff* h, AAudioStream* old);

// Counts one attempt that ends in retry: next_wait_ms becomes the pause before
// the next one (20 ms after the first failure, doubling, at most 2 s). True
// when this failure should be logged: the first of the burst, then one after
// at least REOPEN_LOG_EVERY_MS of pauses since the last one logged.
/* reopen worker */
bool reopen_burst_failed(reopen_burst* b);

// Records a request and claims the hand-off. True: the caller now owns it and
// must call reopen_spawn. False: a worker is running and will make one more
// attempt. Takes no lock.
/* error callback, supervisor */
bool reopen_claim(reopen_handoff* h);

// Starts the detached worker `body(arg)` for a claimed hand-off. When the
// thread cannot be made the claim is given back.
/* error callback, supervisor */
void reopen_spawn(reopen_handoff* h, void* (*body)(void*), void* arg);

// The worker's loop: `attempt(arg, burst)` runs until no request arrived
// during the last one (a short pause between attempts) and it did not ask to
// retry (the burst's pause between attempts). An attempt returns stop to end
// at once (its owner is closing); `cancel` ends any pause at once. Ends with
// the last access of `h`: the owner's record may be freed as soon as this
// returns.
/* reopen worker */
void reopen_worker_loop(reopen_handoff* h, reopen_outcome (*attempt)(void*, reopen_burst*), void* arg);

// The owner goes away: a worker pausing between attempts wakes at once and
// ends without another attempt. Once set, never cleared (tests reset it).
/* client worker, tests only */
void reopen_cancel(reopen_handoff* h);

// True when no worker is claimed or alive.
/* any thread */
inline bool reopen_idle(const reopen_handoff& h) {
    return h.busy.load(std::memory_order_acquire) == 0 && h.threads.load(std::memory_order_acquire) == 0;
}

}  // namespace relay
