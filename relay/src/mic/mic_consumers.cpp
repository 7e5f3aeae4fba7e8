// SPDX-License-Identifier: MIT
// Consumer counting of the shared microphone, and the start and stop
// requests it leads to.
//
// The requests are made after the mic lock is released (an AAudio request can
// take a while, and mic_attach or the FIFO set-up must not wait behind one),
// but under mic_state.request_lock, which is taken before the count is changed
// and held until the request has returned. So:
//  - decisions and requests happen in one order: a start decided before a stop
//    reaches AAudio before that stop, and the last request made always
//    matches the last decision, which matches consumers;
//  - the handle read under the mic lock cannot be closed while the request on
//    it runs: the reopen worker swaps and closes only under request_lock.
#include "mic/mic.h"

#include "log/relay_log.h"

namespace relay {

void mic_consumers_adjust(int32_t delta, const char* who) {
    pthread_mutex_lock(&mic_state.request_lock);
    pthread_mutex_lock(&mic_state.lock);
    const int32_t sum = mic_state.consumers + delta;
    mic_state.consumers = sum > 0 ? sum : 0;
    AAudioStream* stream = mic_state.stream.load(std::memory_order_relaxed);
    if (!stream) {
        // Nothing opened yet: only the count changes. A later open does not
        // start the stream; the next consumer change does.
        pthread_mutex_unlock(&mic_state.lock);
        pthread_mutex_unlock(&mic_state.request_lock);
        return;
    }

    if (sum >= 1 && mic_state.running == 0) {
        mic_state.running = 1;
        pthread_mutex_unlock(&mic_state.lock);
        const aaudio_result_t r = AAudioStream_requestStart(stream);
        pthread_mutex_lock(&mic_state.lock);
        if (r != AAUDIO_OK) mic_state.running = 0;
        const int32_t consumers = mic_state.consumers;
        pthread_mutex_unlock(&mic_state.lock);
        if (r == AAUDIO_OK) {
            relay_log("mic start (%s wants it, %d consumer(s))", who, consumers);
        } else {
            relay_log("mic requestStart failed (%s)", who);
        }
    } else if (sum <= 0 && mic_state.running == 1) {
        mic_state.running = 0;
        pthread_mutex_unlock(&mic_state.lock);
        AAudioStream_requestStop(stream);
        relay_log("mic stop (%s was the last consumer)", who);
    } else {
        pthread_mutex_unlock(&mic_state.lock);
    }
    pthread_mutex_unlock(&mic_state.request_lock);
}

}  // namespace relay
