// SPDX-License-Identifier: MIT
// Frames and indices of a test's out ring: a pattern to write, the indices
// the relay would have published, and a check of what landed in the slots.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "test_ring.h"

// Frame k of a test pattern: distinct values on both channels.
inline std::vector<float> pattern(uint32_t frames, float base) {
    std::vector<float> v(std::size_t{frames} * 2);
    for (uint32_t k = 0; k < frames; ++k) {
        v[2 * k] = base + static_cast<float>(k);
        v[2 * k + 1] = -(base + static_cast<float>(k));
    }
    return v;
}

inline void set_indices(TestRing &ring, uint32_t write_index, uint32_t read_index) {
    ring.u32(wire_bytes::ring::write_index).store(write_index);
    ring.u32(wire_bytes::ring::read_index).store(read_index);
}

// Checks that frames [start, start + n) of the stream hold the pattern.
inline void expect_frames_at(TestRing &ring, uint32_t start_index, const std::vector<float> &p) {
    const uint32_t n = static_cast<uint32_t>(p.size() / 2);
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t slot = slot_of(start_index + k, ring.capacity());
        ASSERT_EQ(ring.sample(slot, 0), p[2 * k]) << "frame " << k << " slot " << slot;
        ASSERT_EQ(ring.sample(slot, 1), p[2 * k + 1]) << "frame " << k << " slot " << slot;
    }
}
