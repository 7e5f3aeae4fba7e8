// SPDX-License-Identifier: MIT
// Sleeping until the relay's next step on a ring, for a thread that judges
// for itself what it waits for, and waking such a sleeper from another
// thread. The ALSA plugin's poll helper sleeps here.
#include <cerrno>

#include "client_handle.h"
#include "shared_futex.h"

namespace {

// The ring a call names, or nullptr (*rc then says why).
const velmora::RingAccess *named_ring(const velmora_client *c, int ring, int *rc) {
    *rc = VELMORA_ERROR_INVALID_ARGUMENT;
    if (!c) return nullptr;
    if (ring == VELMORA_RING_OUT) return &c->out.access;
    if (ring != VELMORA_RING_IN) return nullptr;
    if (c->in.access.valid()) return &c->in.access;
    *rc = VELMORA_ERROR_NO_IN_RING;
    return nullptr;
}

} // namespace

extern "C" int velmora_client_wait_step(velmora_client *c, int ring, uint32_t seq, int32_t timeout_ms) {
    int rc;
    const velmora::RingAccess *r = named_ring(c, ring, &rc);
    if (!r) return rc;
    int64_t timeout_ns = timeout_ms < 0 ? -1 : int64_t{timeout_ms} * 1000000;
    // Woken, the word already changed (EAGAIN) or a signal (EINTR): the
    // caller looks again either way.
    int err = velmora::futex_wait_shared(r->wake_word(), seq, timeout_ns);
    return err == ETIMEDOUT ? VELMORA_ERROR_TIMEOUT : VELMORA_OK;
}

extern "C" int velmora_client_wake(velmora_client *c, int ring) {
    int rc;
    const velmora::RingAccess *r = named_ring(c, ring, &rc);
    if (!r) return rc;
    // The relay never sleeps on the word; a velmora_client_wait woken here
    // looks again and sleeps on.
    velmora::futex_wake_shared(r->wake_word());
    return VELMORA_OK;
}
