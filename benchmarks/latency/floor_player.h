// SPDX-License-Identifier: MIT
// The floor rows: the same impulse train played into an AAudio output stream
// of the host engine opened in this process, with a device buffer of a given
// number of bursts, fed by a writer thread that keeps one burst queued in a
// private ring and sleeps until the data callback has taken it. It is what a
// client that writes one burst at a time gets from the device with nothing
// in between: no relay process, socket, shared ring or adaptation.
#pragma once

#include "impulse_train.h"
#include "relay_player.h"

#include <string>

namespace latency {

// `output_dir`: where the engine writes output-<id>.wav and its presentation
// log (the stream's id is returned in *stream_id). underruns_after_1s counts
// callbacks that found less than a burst queued; *xruns the stream's xruns
// after the first second.
PlayResult play_floor(const std::string& output_dir, const ImpulseTrain& train, int buffer_bursts,
                      int* stream_id, long long* xruns);

}  // namespace latency
