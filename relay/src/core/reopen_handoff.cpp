// SPDX-License-Identifier: MIT
// See reopen_handoff.h for the states and the invariant teardown relies on.
#include "core/reopen_handoff.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "core/clock.h"
#include "core/time_units.h"

namespace relay {

namespace {
constexpr uint32_t REOPEN_RETRY_MS = 20;  // pause before the attempt a late request bought

bool claim_busy(reopen_handoff* h) {
    int32_t idle = 0;
    return h->busy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel);
}

// Sleeps `ms` on the real clock (never the one tests set: a pause must end),
// or less when the owner cancels. False when cancelled.
bool pause_unless_cancelled(reopen_handoff* h, uint32_t ms) {
    const int64_t end = monotonic_ns() + static_cast<int64_t>(ms) * NS_PER_MS;
    for (;;) {
        if (h->cancel.load(std::memory_order_acquire) != 0) return false;
        const int64_t left = end - monotonic_ns();
        if (left <= 0) return true;
        const timespec ts{static_cast<time_t>(left / NS_PER_S), static_cast<long>(left % NS_PER_S)};
        // Returns at once when cancel is no longer 0; EINTR and early wakes loop.
        syscall(SYS_futex, reinterpret_cast<int32_t*>(&h->cancel), FUTEX_WAIT_PRIVATE, 0, &ts, nullptr, 0);
    }
}
}  // namespace

bool is_reopen_error(aaudio_result_t error) {
    return error == AAUDIO_ERROR_DISCONNECTED || error == AAUDIO_ERROR_INVALID_STATE ||
           error == AAUDIO_ERROR_INVALID_HANDLE || error == AAUDIO_ERROR_TIMEOUT;
}

void reopen_mark_lost(reopen_handoff* h, AAudioStream* stream) { h->lost.store(stream, std::memory_order_release); }

bool reopen_gone(const reopen_handoff* h, AAudioStream* stream, bool started) {
    if (stream == nullptr) return true;
    if (stream == h->lost.load(std::memory_order_acquire)) return true;
    switch (AAudioStream_getState(stream)) {
    case AAUDIO_STREAM_STATE_STARTING:
    case AAUDIO_STREAM_STATE_STARTED:
        return false;
    case AAUDIO_STREAM_STATE_OPEN:
    case AAUDIO_STREAM_STATE_PAUSING:
    case AAUDIO_STREAM_STATE_PAUSED:
    case AAUDIO_STREAM_STATE_FLUSHING:
    case AAUDIO_STREAM_STATE_FLUSHED:
    case AAUDIO_STREAM_STATE_STOPPING:
    case AAUDIO_STREAM_STATE_STOPPED:
        return started;
    default:  // disconnected, closing, closed, uninitialized, unknown
        return true;
    }
}

void reopen_forget_lost(reopen_handoff* h, AAudioStream* old) {
    // A failed exchange means another stream was marked since: keep that mark.
    (void)h->lost.compare_exchange_strong(old, nullptr, std::memory_order_acq_rel);
}

bool reopen_burst_failed(reopen_burst* b) {
    if (b->failures > 0) b->unlogged_ms += b->next_wait_ms;  // that pause has passed
    ++b->failures;
    b->next_wait_ms = b->failures == 1 ? REOPEN_BACKOFF_FIRST_MS : std::min(REOPEN_BACKOFF_MAX_MS, 2 * b->next_wait_ms);
    if (b->failures == 1 || b->unlogged_ms >= REOPEN_LOG_EVERY_MS) {
        b->unlogged_ms = 0;
        return true;
    }
    return false;
}

bool reopen_claim(reopen_handoff* h) {
    h->again.store(1, std::memory_order_release);
    return claim_busy(h);
}

void reopen_spawn(reopen_handoff* h, void* (*body)(void*), void* arg) {
    h->threads.fetch_add(1, std::memory_order_acq_rel);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, body, arg) != 0) {
        h->busy.store(0, std::memory_order_release);
        h->threads.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    pthread_detach(thread);
}

void reopen_worker_loop(reopen_handoff* h, reopen_outcome (*attempt)(void*, reopen_burst*), void* arg) {
    reopen_burst burst;
    for (;;) {
        h->again.store(0, std::memory_order_release);
        const reopen_outcome outcome = attempt(arg, &burst);
        if (outcome == reopen_outcome::stop) {
            h->busy.store(0, std::memory_order_release);
            break;
        }
        if (outcome == reopen_outcome::retry) {
            if (!pause_unless_cancelled(h, burst.next_wait_ms)) {
                h->busy.store(0, std::memory_order_release);
                break;
            }
            continue;
        }
        burst = reopen_burst{};
        if (h->again.load(std::memory_order_acquire)) {
            if (!pause_unless_cancelled(h, REOPEN_RETRY_MS)) {
                h->busy.store(0, std::memory_order_release);
                break;
            }
            continue;
        }
        h->busy.store(0, std::memory_order_release);
        if (!h->again.load(std::memory_order_acquire)) break;
        if (!claim_busy(h)) break;  // another request claimed it and started its own worker
    }
    // Last touch of the owner's record: it may be freed from here on.
    h->threads.fetch_sub(1, std::memory_order_acq_rel);
}

void reopen_cancel(reopen_handoff* h) {
    h->cancel.store(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<int32_t*>(&h->cancel), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace relay
