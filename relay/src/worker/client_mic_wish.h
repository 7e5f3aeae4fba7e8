// SPDX-License-Identifier: MIT
// A client's CTL_MIC_ON / CTL_MIC_OFF: what it asked for last (`mic_wanted`)
// and the switch that makes the shared microphone count it (`mic_on`).
#pragma once

#include <cstdint>

#include "clients/relay_client.h"

namespace relay {

// Records the request. An ON from a client without an in ring changes
// nothing: there is nothing to count.
/* client worker */
void mic_set_wish(relay_client* c, bool on);

// Counts the client in or out of the microphone's consumers now, if mic_on
// differs from the wish; true when it switched. The switch limit is the
// caller's (mic_follow_wish).
/* client worker */
bool mic_switch_to_wish(relay_client* c);

// mic_switch_to_wish when the switch limit allows. Returns -1 when nothing is
// pending, else the ns until it may switch.
/* client worker */
int64_t mic_follow_wish(relay_client* c);

}  // namespace relay
