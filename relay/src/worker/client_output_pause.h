// SPDX-License-Identifier: MIT
// A client's CTL_PAUSE_OUTPUT / CTL_RESUME_OUTPUT: its output stream sleeps
// with the out ring left as it is, and starts again where it stopped.
#pragma once

#include "clients/relay_client.h"

namespace relay {

// Pauses (true) or restarts (false) the client's current stream and records
// it in `paused`, both under the client's lock, so that a reopen swapping the
// stream in at the same time sees the one with the other. Asking for the state
// the client is already in changes nothing. 0 or the AAudio result of the call.
/* client worker */
aaudio_result_t client_output_pause(relay_client* c, bool pause);

}  // namespace relay
