// Replacement of a client's output stream that reported a fatal error, or that
// the supervisor gave up on: the error callback (or the supervisor) asks, a
// detached reopen worker opens a fresh stream and swaps it in under the
// client's lock, then stops and closes the old one. The hand-off between the
// two is reopen_handoff.h.
#include <pthread.h>

#include "output/output_stream.h"
#include "log/relay_log.h"

namespace relay {

void output_error_callback(AAudioStream* stream, void* user, aaudio_result_t error) {
    auto* c = static_cast<relay_client*>(user);
    if (stream != c->stream.load(std::memory_order_acquire)) return;  // a replaced stream, or none yet
    if (!is_reopen_error(error)) return;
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

// One replacement of the client's stream; false when the client is closing.
bool replace_output(void* arg) {
    auto* c = static_cast<relay_client*>(arg);
    if (c->closing.load(std::memory_order_acquire)) return false;

    std::atomic<AAudioStream*> fresh{nullptr};
    if (output_open(c, &fresh) != AAUDIO_OK) {
        relay_log("[%d] reopen failed; keeping old stream", c->id);
        return true;
    }
    pthread_mutex_lock(&c->lock);
    AAudioStream* old = c->stream.load(std::memory_order_relaxed);
    c->stream.store(fresh.load(std::memory_order_relaxed), std::memory_order_release);
    pthread_mutex_unlock(&c->lock);
    if (old) {
        AAudioStream_requestStop(old);
        AAudioStream_close(old);
        if (verbose()) relay_log("[%d] reopened output", c->id);
    }
    return true;
}

}  // namespace

void* output_reopen_worker(void* arg) {
    auto* c = static_cast<relay_client*>(arg);
    reopen_worker_loop(&c->reopen, replace_output, c);
    return nullptr;
}

}  // namespace relay
