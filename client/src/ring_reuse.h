// SPDX-License-Identifier: MIT
// How many frames a writer may keep queued in a ring of a given capacity.
//
// Frame i lies in slot i mod C of its 32-bit index (the wire contract with
// the relay). Two queued frames d indices apart (0 < d < 2^32) share a slot
// when d is a multiple of C with no wrap of the index between them, or when
// d = k * C + r with the wrap between them, r being 2^32 mod C: the later
// one's index has lost 2^32, which moves its slot back by r. So the first
// reuse lies r frames on across the wrap and C frames on anywhere else, and
// a writer whose queued frames span at most min(C, r) indices (C when r is
// 0, where the slots run on seamlessly across the wrap) never writes over an
// unread one, wherever in the index space the indices stand. One frame more
// collides as soon as the span holds the wrap.
#pragma once

#include <cstdint>

namespace velmora {

constexpr uint32_t ring_max_fill(uint32_t capacity) {
    if (capacity == 0) return 0;
    const uint32_t r = static_cast<uint32_t>((uint64_t{1} << 32) % capacity);
    return r == 0 ? capacity : r; // r < capacity always
}

} // namespace velmora
