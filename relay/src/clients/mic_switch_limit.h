// SPDX-License-Identifier: MIT
// How often one client's CTL_MIC_ON / CTL_MIC_OFF may reach the shared
// microphone: at most MIC_SWITCHES_PER_WINDOW switches in any window of
// MIC_SWITCH_WINDOW_NS. Each switch can be a start or stop request to the
// audio service, which on a phone is a call into another process; a client
// toggling as fast as it can write must not turn into a flood of them. The
// control loop keeps the state the client asked for last and applies it when
// the window allows, so a fast toggler ends in the state it asked for last.
// Plain data of the client's worker thread; no locking.
#pragma once

#include <cstdint>

namespace relay {

inline constexpr uint32_t MIC_SWITCHES_PER_WINDOW = 4;
inline constexpr int64_t MIC_SWITCH_WINDOW_NS = 1000000000;

struct mic_switch_limit {
    int64_t at_ns[MIC_SWITCHES_PER_WINDOW] = {};  // times of the last switches (monotonic ns)
    uint32_t count = 0;                           // switches noted, up to MIC_SWITCHES_PER_WINDOW
    uint32_t oldest = 0;                          // index of the oldest of them once full
};

// 0 when a switch may be made at `now`, otherwise the ns until it may.
/* client worker */
inline int64_t mic_switch_wait_ns(const mic_switch_limit& l, int64_t now) {
    if (l.count < MIC_SWITCHES_PER_WINDOW) return 0;
    const int64_t free_at = l.at_ns[l.oldest] + MIC_SWITCH_WINDOW_NS;
    return free_at > now ? free_at - now : 0;
}

/* client worker */
inline void mic_switch_note(mic_switch_limit* l, int64_t now) {
    if (l->count < MIC_SWITCHES_PER_WINDOW) {
        l->at_ns[l->count++] = now;
        return;
    }
    l->at_ns[l->oldest] = now;
    l->oldest = (l->oldest + 1) % MIC_SWITCHES_PER_WINDOW;
}

}  // namespace relay
