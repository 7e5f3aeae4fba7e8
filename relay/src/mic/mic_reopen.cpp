// SPDX-License-Identifier: MIT
// Replacement of a capture stream that reported a fatal error. Consumers and
// in rings are untouched; only the rings' rate follows the new stream.
//
// When no fresh stream opens and the old one is gone (its own error callback
// reported it, or its state says no callback will come), the worker retries
// with a growing pause (reopen_handoff.h) until one opens; the microphone
// never closes, so nothing else ends it. Its log lines, once per burst:
//   mic reopen failed (<code>), attempt K; retrying in X ms   first failure, then at most every 5 s of pauses
//   mic reopened after K attempts                           when one finally opened
// An old stream that still plays is kept ("mic reopen failed; keeping old
// stream"), as the output side does.
//
// The swap, the start of the new stream and the stop and close of the old one
// all happen under mic_state.request_lock (see mic_consumers.cpp): no consumer
// change can slip in between, so the start decision rests on the count at the
// swap rather than on one noted before the (slow) open, and no request of
// mic_consumers_adjust can be running on the old handle when it is closed.
#include <pthread.h>

#include "mic/mic.h"
#include "log/relay_log.h"

namespace relay {

namespace {

void swap_in(AAudioStream* fresh) {
    pthread_mutex_lock(&mic_state.request_lock);
    pthread_mutex_lock(&mic_state.lock);
    AAudioStream* old = mic_state.stream.load(std::memory_order_relaxed);
    // The swap comes before the format: from here on a callback of the old
    // stream returns at once, so it never reads the new stream's format.
    mic_state.stream.store(fresh, std::memory_order_release);
    mic_adopt_format(fresh);
    mic_state.running = 0;
    const bool wanted = mic_state.consumers >= 1;
    pthread_mutex_unlock(&mic_state.lock);

    if (wanted) {
        if (AAudioStream_requestStart(fresh) == AAUDIO_OK) {
            pthread_mutex_lock(&mic_state.lock);
            mic_state.running = 1;
            pthread_mutex_unlock(&mic_state.lock);
        } else {
            relay_log("mic reopen: requestStart failed");
        }
    }
    if (old) {
        AAudioStream_requestStop(old);
        AAudioStream_close(old);
        reopen_forget_lost(&mic_state.reopen, old);
    }
    pthread_mutex_unlock(&mic_state.request_lock);
}

// True when the current capture stream will never call back again. It may
// be stopped on purpose (no consumers): only a stream the relay holds
// started counts as gone when it is stopped.
bool capture_gone() {
    pthread_mutex_lock(&mic_state.lock);
    AAudioStream* old = mic_state.stream.load(std::memory_order_relaxed);
    const bool gone = reopen_gone(&mic_state.reopen, old, mic_state.running == 1);
    pthread_mutex_unlock(&mic_state.lock);
    return gone;
}

// One replacement of the capture stream; the microphone never closes.
reopen_outcome replace_capture(void*, reopen_burst* burst) {
    AAudioStream* fresh = nullptr;
    const aaudio_result_t r = mic_open(&fresh);
    if (r != AAUDIO_OK) {
        mic_state.reopen_failures.fetch_add(1, std::memory_order_relaxed);
        if (!capture_gone()) {
            relay_log("mic reopen failed; keeping old stream");
            return reopen_outcome::done;
        }
        if (reopen_burst_failed(burst)) {
            relay_log("mic reopen failed (%d), attempt %u; retrying in %u ms", r, burst->failures, burst->next_wait_ms);
        }
        return reopen_outcome::retry;
    }
    swap_in(fresh);
    if (burst->failures > 0) relay_log("mic reopened after %u attempts", burst->failures + 1);
    return reopen_outcome::done;
}

}  // namespace

void capture_error_callback(AAudioStream* stream, void*, aaudio_result_t error) {
    if (stream != mic_state.stream.load(std::memory_order_acquire)) return;  // replaced, or none yet
    if (!is_reopen_error(error)) return;
    reopen_mark_lost(&mic_state.reopen, stream);
    if (!reopen_claim(&mic_state.reopen)) return;
    relay_log("mic reopen: %s", "capture stream error");
    reopen_spawn(&mic_state.reopen, mic_reopen_worker, nullptr);
}

void* mic_reopen_worker(void*) {
    reopen_worker_loop(&mic_state.reopen, replace_capture, nullptr);
    return nullptr;
}

}  // namespace relay
