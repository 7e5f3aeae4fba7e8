// The shared microphone: one AAudio capture stream for every client that asked
// for it (and the FIFO feeder), started while it has consumers.
#pragma once

#include <cstdint>

#include "relay_client.h"

namespace relay {

// Handshake step for a client whose hello set `mic`: gives the client an in
// ring (in_ring, in_ring_fd, in_ring_capacity set; *rate = the capture rate)
// and returns true, or returns false when no microphone can be given.
// Takes no consumer.
bool mic_attach(relay_client* c, int32_t* rate);

// Counts one consumer in (+1) or out (-1), starting or stopping capture.
// `who` names the consumer in the log. Never called with a client's lock held.
void mic_consumers_adjust(int32_t delta, const char* who);

}  // namespace relay
