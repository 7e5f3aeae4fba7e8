// SPDX-License-Identifier: MIT
// Latency adaptation, run at the end of every counted playback callback:
// grows the out ring's target fill after underruns and the device buffer after
// xruns, and decays the buffer back after quiet periods.
#pragma once

#include <aaudio/AAudio.h>
#include <cstdint>

#include "clients/relay_client.h"

namespace relay {

// Data callback thread of the client's current stream only; no lock.
// `available`: frames in the ring before the copy; `copied`: frames taken.
// `playing`: the callback lies in the client's playing span
// (output/playing_span.h); outside it nothing grows or decays, and xruns
// that come then are taken as seen.
/* data callback */
void adaptive_step(relay_client* c, AAudioStream* stream, int32_t requested, uint32_t available,
                   uint32_t copied, int64_t now_ns, bool playing);

}  // namespace relay
