// SPDX-License-Identifier: MIT
// Replacement of a client's output stream that reported a fatal error, or that
// the supervisor gave up on: the error callback (or the supervisor) asks, a
// detached reopen worker opens a fresh stream and swaps it in under the
// client's lock, then stops and closes the old one. The hand-off between the
// two is reopen_handoff.h.
//
// When no fresh stream opens, the old one is kept while it still plays (a
// stall, a settings reload: the next request tries again). When it is gone
// (its error callback reported it, or its state says no callback will come),
// nothing else would ever ask again: the worker retries with a growing pause
// until a stream opens or the client leaves. Its log lines, once per burst:
//   [N] reopen failed (<code>), attempt K; retrying in X ms   first failure, then at most every 5 s of pauses
//   [N] reopened output after K attempts                    when one finally opened
#include <pthread.h>

#include "output/output_stream.h"
#include "log/relay_log.h"

namespace relay {

void output_error_callback(AAudioStream* stream, void* user, aaudio_result_t error) {
    auto* c = static_cast<relay_client*>(user);
    if (stream != c->stream.load(std::memory_order_acquire)) return;  // a replaced stream, or none yet
    if (!is_reopen_error(error)) return;
    reopen_mark_lost(&c->reopen, stream);
    output_reopen_request(c, "stream error");
}

void output_reopen_request(relay_client* c, const char* reason) {
    if (!reopen_claim(&c->reopen)) return;
    relay_log("[%d] reopen: %s", c->id, reason);
    c->reopen_reason.store(reason, std::memory_order_relaxed);
    c->reopens.fetch_add(1, std::memory_order_relaxed);
    reopen_spawn(&c->reopen, output_reopen_worker, c);
}

namespace {

// One replacement of the client's stream; stop when the client is closing.
reopen_outcome replace_output(void* arg, reopen_burst* burst) {
    auto* c = static_cast<relay_client*>(arg);
    if (c->closing.load(std::memory_order_acquire)) return reopen_outcome::stop;

    std::atomic<AAudioStream*> fresh{nullptr};
    // Once a burst of failures has been logged, its later attempts stay quiet.
    const aaudio_result_t r = output_open(c, &fresh, /*quiet=*/burst->failures > 0);
    if (r != AAUDIO_OK) {
        c->reopen_failures.fetch_add(1, std::memory_order_relaxed);
        // Only this worker replaces the stream while it holds the hand-off.
        AAudioStream* old = c->stream.load(std::memory_order_acquire);
        if (!reopen_gone(&c->reopen, old, /*started=*/true)) {
            relay_log("[%d] reopen failed; keeping old stream", c->id);
            return reopen_outcome::done;
        }
        if (reopen_burst_failed(burst)) {
            relay_log("[%d] reopen failed (%d), attempt %u; retrying in %u ms", c->id, r, burst->failures,
                      burst->next_wait_ms);
        }
        return reopen_outcome::retry;
    }
    pthread_mutex_lock(&c->lock);
    AAudioStream* old = c->stream.load(std::memory_order_relaxed);
    c->stream.store(fresh.load(std::memory_order_relaxed), std::memory_order_release);
    // The client paused its output: the replacement sleeps as the old one did.
    if (c->paused.load(std::memory_order_relaxed) != 0) (void)AAudioStream_requestPause(fresh.load(std::memory_order_relaxed));
    pthread_mutex_unlock(&c->lock);
    if (old) {
        AAudioStream_requestStop(old);
        AAudioStream_close(old);
        reopen_forget_lost(&c->reopen, old);
    }
    if (burst->failures > 0) {
        relay_log("[%d] reopened output after %u attempts", c->id, burst->failures + 1);
    } else if (old && verbose()) {
        relay_log("[%d] reopened output", c->id);
    }
    return reopen_outcome::done;
}

}  // namespace

void* output_reopen_worker(void* arg) {
    auto* c = static_cast<relay_client*>(arg);
    reopen_worker_loop(&c->reopen, replace_output, c);
    return nullptr;
}

}  // namespace relay
