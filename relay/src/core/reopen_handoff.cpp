// See reopen_handoff.h for the states and the invariant teardown relies on.
#include "core/reopen_handoff.h"

#include <pthread.h>
#include <unistd.h>

namespace relay {

namespace {
constexpr useconds_t REOPEN_RETRY_US = 20000;  // pause before the attempt a late request bought

bool claim_busy(reopen_handoff* h) {
    int32_t idle = 0;
    return h->busy.compare_exchange_strong(idle, 1, std::memory_order_acq_rel);
}
}  // namespace

bool is_reopen_error(aaudio_result_t error) {
    return error == AAUDIO_ERROR_DISCONNECTED || error == AAUDIO_ERROR_INVALID_STATE ||
           error == AAUDIO_ERROR_INVALID_HANDLE || error == AAUDIO_ERROR_TIMEOUT;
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

void reopen_worker_loop(reopen_handoff* h, bool (*attempt)(void*), void* arg) {
    for (;;) {
        h->again.store(0, std::memory_order_release);
        if (!attempt(arg)) {
            h->busy.store(0, std::memory_order_release);
            break;
        }
        if (h->again.load(std::memory_order_acquire)) {
            usleep(REOPEN_RETRY_US);
            continue;
        }
        h->busy.store(0, std::memory_order_release);
        if (!h->again.load(std::memory_order_acquire)) break;
        if (!claim_busy(h)) break;  // another request claimed it and started its own worker
    }
    // Last touch of the owner's record: it may be freed from here on.
    h->threads.fetch_sub(1, std::memory_order_acq_rel);
}

}  // namespace relay
