// SPDX-License-Identifier: MIT
#include "worker/client_output_pause.h"

#include <pthread.h>

#include "log/relay_log.h"

namespace relay {

aaudio_result_t client_output_pause(relay_client* c, bool pause) {
    pthread_mutex_lock(&c->lock);
    if ((c->paused.load(std::memory_order_relaxed) != 0) == pause) {
        pthread_mutex_unlock(&c->lock);
        return AAUDIO_OK;
    }
    // The flag first: a callback already on its way while the pause takes
    // effect plays silence and counts nothing, instead of finding the ring
    // short; on a restart the stream starts only once the flag is down.
    if (pause) c->paused.store(1, std::memory_order_release);
    AAudioStream* stream = c->stream.load(std::memory_order_relaxed);
    aaudio_result_t r = AAUDIO_OK;
    if (stream) r = pause ? AAudioStream_requestPause(stream) : AAudioStream_requestStart(stream);
    if (!pause) c->paused.store(0, std::memory_order_release);
    pthread_mutex_unlock(&c->lock);
    if (r != AAUDIO_OK) {
        relay_log("[%d] output %s failed: %d", c->id, pause ? "pause" : "resume", r);
    } else if (verbose()) {
        relay_log("[%d] output %s", c->id, pause ? "paused" : "resumed");
    }
    return r;
}

}  // namespace relay
