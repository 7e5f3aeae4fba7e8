// SPDX-License-Identifier: MIT
// Plays the same impulse train into a PulseAudio daemon over its native
// protocol (libpulse's simple API, which asks for an adjusted latency of the
// given target length), noting when the write carrying each impulse returned.
#pragma once

#include "impulse_train.h"
#include "relay_player.h"

#include <string>

namespace latency {

// `server` as libpulse takes it ("unix:/path"), `sink` the sink's name;
// tlength_ms 0 asks for no buffer attributes (the server's defaults).
PlayResult play_through_pulse(const std::string& server, const std::string& sink, int tlength_ms,
                              const ImpulseTrain& train);

}  // namespace latency
