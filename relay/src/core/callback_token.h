// SPDX-License-Identifier: MIT
// The one data callback at a time that may step a ring with a single
// consumer (a client's out ring) or a single producer (the in rings and the
// FIFO buffer), when a stream and the stream that replaces it both call back.
//
// A replacement is started before it is swapped in and the old stream is
// stopped only after the swap, so for a moment two streams of one owner call
// back on two threads. The rule between them:
//  - before the swap the old stream is the current one and steps the ring;
//    the new one's callbacks leave it alone (silence, a dropped block);
//  - after the swap only the new stream steps it;
//  - never both at once: a callback of the old stream that is stepping when
//    the swap happens finishes first, and a callback of the new stream that
//    comes meanwhile leaves the ring alone for that callback.
//
// `holder` (null: none) is taken with one compare-and-swap by a callback
// whose stream is current, and given back at the end of that callback. States:
//   null   -> S      callback_token_take by a callback of S, S current (or no
//                    stream published yet: the first stream, alone)
//   S      -> null   callback_token_give at the end of that callback, or
//                    callback_token_take itself when S stopped being current
//                    between its two looks at `current`.
// The swap of `current` itself happens elsewhere, under the owner's lock; the
// token needs no lock: a callback that loses only skips the ring.
// Acquire on the take and release on the give hand the ring's own indices and
// the counters of the owner from one holder to the next.
#pragma once

#include <aaudio/AAudio.h>
#include <atomic>

namespace relay {

struct callback_token {
    std::atomic<AAudioStream*> holder{nullptr};  // the stream whose callback steps the ring now
};

// True: the callback of `stream` holds the token and `stream` was current
// (or none was) after it took it; it steps the ring and calls
// callback_token_give when done. False: it must leave the ring alone.
// Real-time safe: two loads and at most one compare-and-swap and one store.
/* data callback */
inline bool callback_token_take(callback_token* t, const std::atomic<AAudioStream*>& current, AAudioStream* stream) {
    // A stream that is not current never touches the token: the new stream's
    // callbacks before the swap must not make the old one's lose theirs.
    AAudioStream* now = current.load(std::memory_order_acquire);
    if (now != nullptr && now != stream) return false;
    AAudioStream* none = nullptr;
    if (!t->holder.compare_exchange_strong(none, stream, std::memory_order_acq_rel, std::memory_order_relaxed)) {
        return false;  // the stream it replaced is still in its callback
    }
    // Looked at again with the token held: a swap between the two looks
    // makes this stream the old one, which steps nothing after the swap.
    now = current.load(std::memory_order_acquire);
    if (now != nullptr && now != stream) {
        t->holder.store(nullptr, std::memory_order_release);
        return false;
    }
    return true;
}

/* data callback */
inline void callback_token_give(callback_token* t) { t->holder.store(nullptr, std::memory_order_release); }

}  // namespace relay
