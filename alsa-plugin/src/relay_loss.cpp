// SPDX-License-Identifier: MIT
// What the plugin does when the relay goes away. A relay that ends (or is
// killed) never marks the rings closed and never bumps wake_seq again: the
// only sign is the hang-up of its socket. The helper thread looks at the
// socket on every turn (at least every 20 ms), raises the poll descriptor
// for good, and the ALSA-side callbacks then put the PCM into ALSA's own
// state for a vanished device, so that the application's next call fails
// with -ENODEV, as it would for an unplugged sound card, and
// snd_pcm_recover cannot bring it back.
#include <cerrno>

#include "velmora_pcm.h"

namespace velmora_alsa {

namespace {

// Longest sleep of a wait between two looks at the connection, ms.
constexpr int32_t kLookSliceMs = 20;

} // namespace

bool relay_gone(VelmoraPcm &p) {
    if (relay_known_gone(p)) return true;
    if (!p.client) return false; // before the connection only a failed connect counts, latched above
    // CLOSED (rings released) and DISCONNECTED (socket hung up) alike.
    int rc = velmora_client_check(p.client);
    if (rc != VELMORA_ERROR_CLOSED && rc != VELMORA_ERROR_DISCONNECTED) return false;
    p.gone.store(true, std::memory_order_release);
    return true;
}

int disconnected(VelmoraPcm &p) {
    p.gone.store(true, std::memory_order_release);
    snd_pcm_ioplug_set_state(&p.io, SND_PCM_STATE_DISCONNECTED);
    nudge_helper(p);
    return -ENODEV;
}

int wait_out_fill_at_most(VelmoraPcm &p, uint32_t n, int32_t timeout_ms) {
    int32_t left = timeout_ms;
    for (;;) {
        if (relay_gone(p)) return disconnected(p);
        int32_t slice = left < 0 || left > kLookSliceMs ? kLookSliceMs : left;
        int rc = velmora_client_wait(p.client, VELMORA_WAIT_OUT_FILL_AT_MOST, n, slice);
        if (rc == VELMORA_ERROR_CLOSED) return disconnected(p);
        if (rc != VELMORA_ERROR_TIMEOUT) return rc;
        if (left >= 0 && (left -= slice) <= 0) return rc;
    }
}

} // namespace velmora_alsa
