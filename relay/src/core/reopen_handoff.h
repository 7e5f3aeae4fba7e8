// The hand-off between an error callback that asks for a stream to be
// replaced and the detached worker thread that replaces it. The output side
// (one per client) and the shared microphone use the same three words.
//
// States of `busy`, moved only by the functions below:
//   0 idle     -> 1 claimed   reopen_claim: compare-and-swap by the caller
//                             that starts the worker; a caller that loses the
//                             swap only leaves `again` set for the worker.
//   1 claimed  -> 0 idle      reopen_spawn, when the thread cannot be made;
//                             reopen_worker_loop, when an attempt says stop
//                             (the owner is closing) or when no request came
//                             in since the last attempt began.
//   0 idle     -> 1 claimed   reopen_worker_loop again, when a request set
//                             `again` just after busy was given back and no
//                             other caller claimed it first.
// `again` is set by every request and cleared as each attempt begins: a
// request that lands during an attempt buys exactly one more attempt.
// `threads` counts worker threads from just before their creation until
// their last access of the owner's record.
//
// The invariant client_teardown relies on: once the owner is marked closing
// and its stream can no longer raise errors, `threads` only falls, and at 0
// no worker will read the record again. busy == 0 alone does not say that,
// because a worker gives busy back before it has left the record.
#pragma once

#include <aaudio/AAudio.h>
#include <atomic>
#include <cstdint>

namespace relay {

struct reopen_handoff {
    std::atomic<int32_t> busy{0};     // 1 while a worker owns the replacement
    std::atomic<int32_t> again{0};    // 1 when a request came after the current attempt began
    std::atomic<int32_t> threads{0};  // worker threads not yet past their last access of the owner
};

// The errors after which a stream is given up and a new one is opened.
/* any thread */
bool is_reopen_error(aaudio_result_t error);

// Records a request and claims the hand-off. True: the caller now owns it and
// must call reopen_spawn. False: a worker is running and will make one more
// attempt. Takes no lock.
/* error callback, supervisor */
bool reopen_claim(reopen_handoff* h);

// Starts the detached worker `body(arg)` for a claimed hand-off. When the
// thread cannot be made the claim is given back.
/* error callback, supervisor */
void reopen_spawn(reopen_handoff* h, void* (*body)(void*), void* arg);

// The worker's loop: `attempt(arg)` runs until no request arrived during the
// last one (a short pause between attempts). An attempt returns false to stop
// at once (its owner is closing). Ends with the last access of `h`: the
// owner's record may be freed as soon as this returns.
/* reopen worker */
void reopen_worker_loop(reopen_handoff* h, bool (*attempt)(void*), void* arg);

// True when no worker is claimed or alive.
/* any thread */
inline bool reopen_idle(const reopen_handoff& h) {
    return h.busy.load(std::memory_order_acquire) == 0 && h.threads.load(std::memory_order_acquire) == 0;
}

}  // namespace relay
