// SPDX-License-Identifier: MIT
// Mapping a ring descriptor from the ack, after checking that the memory
// file and its header agree with what the ack announced.
#pragma once

#include <cstddef>
#include <cstdint>

#include "connect_report.h"
#include "ring_access.h"

namespace velmora {

// Largest capacity we map, frames (128 MiB of frames); real rings are a few
// thousand frames, so anything above is a broken or hostile announcement.
inline constexpr uint32_t kMaxRingCapacity = 1u << 24;

struct RingExpectation {
    const char *label;      // "out ring" or "in ring", for messages
    uint32_t capacity;      // from the ack
    int32_t required_rate;  // 0 = any positive rate
};

struct RingMapping {
    void *base = nullptr;
    std::size_t size = 0;
    RingAccess access;
};

// Checks the file size by fstat, maps it shared and read-write, checks the
// header's magic, version, capacity and channels (and rate if required).
// On failure nothing stays mapped. The descriptor is not closed here.
int map_ring(int fd, const RingExpectation &expect, RingMapping *out, ConnectReport &report);

void unmap_ring(RingMapping *ring);

} // namespace velmora
