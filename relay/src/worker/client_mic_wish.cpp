// SPDX-License-Identifier: MIT
#include "worker/client_mic_wish.h"

#include <atomic>

#include "core/clock.h"
#include "mic/mic.h"
#include "clients/mic_switch_limit.h"

namespace relay {

void mic_set_wish(relay_client* c, bool on) {
    if (!on)
        c->mic_wanted = 0;
    else if (c->in_ring.load(std::memory_order_acquire) != nullptr)
        c->mic_wanted = 1;
}

bool mic_switch_to_wish(relay_client* c) {
    // mic_on is written only by the client's worker (this thread), so the
    // read and the write may take the lock separately.
    pthread_mutex_lock(&c->lock);
    const bool change = c->mic_on != c->mic_wanted;
    if (change) c->mic_on = c->mic_wanted;
    pthread_mutex_unlock(&c->lock);
    if (change) mic_consumers_adjust(c->mic_wanted ? +1 : -1, c->shown_name);
    return change;
}

int64_t mic_follow_wish(relay_client* c) {
    pthread_mutex_lock(&c->lock);
    const int32_t on = c->mic_on;
    pthread_mutex_unlock(&c->lock);
    if (on == c->mic_wanted) return -1;
    const int64_t now = monotonic_ns();
    const int64_t wait = mic_switch_wait_ns(c->mic_switches, now);
    if (wait > 0) return wait;
    mic_switch_to_wish(c);
    mic_switch_note(&c->mic_switches, now);
    return -1;
}

}  // namespace relay
