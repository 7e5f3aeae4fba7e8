// SPDX-License-Identifier: MIT
// Waiting for a condition on one ring, sleeping on its wake_seq between
// looks. The relay bumps wake_seq after every ring step and on release, so
// each change of the indices or of `closed` ends a sleep.
#pragma once

#include <cerrno>
#include <cstdint>

#include "ring_access.h"
#include "shared_futex.h"
#include "velmora/client.h"

namespace velmora {

// Returns VELMORA_OK once ready() holds, VELMORA_ERROR_CLOSED when the relay
// released the ring first, VELMORA_ERROR_TIMEOUT after timeout_ms
// (< 0 = no limit).
template <class Ready>
int wait_on_ring(const RingAccess &ring, int32_t timeout_ms, Ready ready) {
    const int64_t deadline = timeout_ms < 0 ? -1 : monotonic_ns() + int64_t{timeout_ms} * 1000000;
    for (;;) {
        // Note the sequence before looking: a step that lands between the look
        // and the sleep changes the word, and the wait returns at once.
        uint32_t seq = ring.wake_seq();
        if (ready()) return VELMORA_OK;
        if (ring.closed()) return VELMORA_ERROR_CLOSED;
        int64_t left = -1;
        if (deadline >= 0) {
            left = deadline - monotonic_ns();
            if (left <= 0) return VELMORA_ERROR_TIMEOUT;
        }
        futex_wait_shared(ring.wake_word(), seq, left);
    }
}

} // namespace velmora
