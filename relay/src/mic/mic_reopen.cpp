// Replacement of a capture stream that reported a fatal error. Consumers and
// in rings are untouched; only the rings' rate follows the new stream.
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
    }
    pthread_mutex_unlock(&mic_state.request_lock);
}

// One replacement of the capture stream; the microphone never closes.
bool replace_capture(void*) {
    AAudioStream* fresh = nullptr;
    if (mic_open(&fresh) != AAUDIO_OK) {
        relay_log("mic reopen failed; keeping old stream");
    } else {
        swap_in(fresh);
    }
    return true;
}

}  // namespace

void capture_error_callback(AAudioStream* stream, void*, aaudio_result_t error) {
    if (stream != mic_state.stream.load(std::memory_order_acquire)) return;  // replaced, or none yet
    if (!is_reopen_error(error)) return;
    if (!reopen_claim(&mic_state.reopen)) return;
    relay_log("mic reopen: %s", "capture stream error");
    reopen_spawn(&mic_state.reopen, mic_reopen_worker, nullptr);
}

void* mic_reopen_worker(void*) {
    reopen_worker_loop(&mic_state.reopen, replace_capture, nullptr);
    return nullptr;
}

}  // namespace relay
