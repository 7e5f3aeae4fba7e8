// SPDX-License-Identifier: MIT
// The span of a client's playing in which an empty ring is an underrun: from
// its first published frame (the first time the out ring's write index moves)
// to its drain (CTL_DRAINING: the client has written its last frame). Outside
// it a dry ring is the client not playing yet, or done: no underrun is counted
// and nothing adapts. A write after the drain opens the span again.
#pragma once

#include <cstdint>

#include "clients/relay_client.h"

namespace relay {

// Whether a callback that found the ring's write index at `written` counts
// underruns and adapts. Moves first_frame_seen up and ends a drain whose
// mark `written` has passed. Only the data callback holding ring_consumer.
/* data callback */
bool playing_span_counts(relay_client* c, uint32_t written);

// CTL_DRAINING: marks the ring's write index as it is now as the last frame.
/* client worker */
void playing_span_drain(relay_client* c);

// Whether the client drained and has written nothing since.
/* any thread */
bool playing_span_draining(const relay_client* c);

}  // namespace relay
