// SPDX-License-Identifier: MIT
// Staged writing of the out ring: frames copied to slots ahead of
// write_index, published later by one store. The ALSA plugin writes this way:
// it fills the ring before the stream starts, and writes again over queued
// frames after a rewind.
#include <cstdint>

#include "client_handle.h"

extern "C" int32_t velmora_client_stage(velmora_client *c, uint32_t first, const float *frames,
                                        uint32_t frame_count) {
    if (!c || frame_count > INT32_MAX) return VELMORA_ERROR_INVALID_ARGUMENT;
    if (c->out.access.closed()) return VELMORA_ERROR_CLOSED;
    return static_cast<int32_t>(c->out.access.stage(first, frames, frame_count));
}

extern "C" int velmora_client_publish(velmora_client *c, uint32_t write_index) {
    if (!c) return VELMORA_ERROR_INVALID_ARGUMENT;
    if (c->out.access.closed()) return VELMORA_ERROR_CLOSED;
    return c->out.access.publish(write_index) ? VELMORA_OK : VELMORA_ERROR_INVALID_ARGUMENT;
}
