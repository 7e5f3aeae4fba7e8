// Replacement of a capture stream that reported a fatal error. Consumers and
// in rings are untouched; only the rings' rate follows the new stream.
//
// The swap, the start of the new stream and the stop and close of the old one
// all happen under mic_state.request_lock (see mic_consumers.cpp): no consumer
// change can slip in between, so the start decision rests on the count at the
// swap rather than on one noted before the (slow) open, and no request of
// mic_consumers_adjust can be running on the old handle when it is closed.
#include <pthread.h>
#include <unistd.h>

#include "mic.h"
#include "relay_log.h"

namespace relay {

namespace {

constexpr useconds_t REOPEN_RETRY_US = 20000;

bool is_reopen_error(aaudio_result_t error) {
    return error == AAUDIO_ERROR_DISCONNECTED || error == AAUDIO_ERROR_INVALID_STATE ||
           error == AAUDIO_ERROR_INVALID_HANDLE || error == AAUDIO_ERROR_TIMEOUT;
}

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

}  // namespace

void capture_error_callback(AAudioStream* stream, void*, aaudio_result_t error) {
    if (stream != mic_state.stream.load(std::memory_order_acquire)) return;  // replaced, or none yet
    if (!is_reopen_error(error)) return;
    mic_state.reopen_again.store(1, std::memory_order_release);
    int32_t idle = 0;
    if (!mic_state.reopen_busy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) return;

    relay_log("mic reopen: %s", "capture stream error");
    mic_state.reopen_threads.fetch_add(1, std::memory_order_acq_rel);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, mic_reopen_worker, nullptr) != 0) {
        mic_state.reopen_busy.store(0, std::memory_order_release);
        mic_state.reopen_threads.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    pthread_detach(thread);
}

void* mic_reopen_worker(void*) {
    for (;;) {
        mic_state.reopen_again.store(0, std::memory_order_release);
        AAudioStream* fresh = nullptr;
        if (mic_open(&fresh) != AAUDIO_OK) {
            relay_log("mic reopen failed; keeping old stream");
        } else {
            swap_in(fresh);
        }

        if (mic_state.reopen_again.load(std::memory_order_acquire)) {
            usleep(REOPEN_RETRY_US);
            continue;
        }
        mic_state.reopen_busy.store(0, std::memory_order_release);
        if (!mic_state.reopen_again.load(std::memory_order_acquire)) break;
        int32_t idle = 0;
        if (!mic_state.reopen_busy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel)) break;
    }
    mic_state.reopen_threads.fetch_sub(1, std::memory_order_acq_rel);
    return nullptr;
}

}  // namespace relay
