// SPDX-License-Identifier: MIT
// Producer step of the relay on a client's in ring: the captured block,
// converted frame by frame to stereo float, goes into the free slots; what does
// not fit is dropped (unread frames are never overwritten).
#pragma once

#include <cstdint>

#include "core/capture_format.h"
#include "ring/ring.h"

namespace relay {

// Writes min(free, n) frames of `audio` at write_index (free: the room up to
// ring_max_fill(capacity)), publishes write_index
// (also when nothing fitted), runs the wake step, and counts one underrun when
// the free room was smaller than n. `capacity` is the one the ring was
// created with. Real-time safe: no lock, no allocation; one futex wake. The
// caller is the one producer: it holds mic_state.producer and client_list_lock.
/* data callback */
void in_ring_produce(ring_header* ring, uint32_t capacity, const void* audio, uint32_t n, const capture_format& f);

}  // namespace relay
