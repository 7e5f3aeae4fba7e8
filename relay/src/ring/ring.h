// SPDX-License-Identifier: MIT
// Shared rings: one memfd of RING_HEADER_SIZE + capacity * 8 bytes, mapped by
// the relay and by one client. The header lies at byte 0, the frame area
// (stereo float frames) at byte 76.
//
// Indices are free-running uint32 frame counters; fill = write - read and
// slot = index % capacity, both computed on the 32-bit values. Each side
// publishes its own index with a release store and reads the other's with an
// acquire load. The client can write anything anywhere in the mapping, so the
// relay never trusts the header: slot positions, fill and free room are
// bounded by the capacity the relay created the ring with.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace relay {

inline constexpr uint32_t RING_MAGIC = 0x564C5247;  // "VLRG"
inline constexpr uint32_t RING_VERSION = 1;
inline constexpr size_t RING_HEADER_SIZE = 76;
inline constexpr uint32_t RING_CHANNELS = 2;
inline constexpr size_t RING_FRAME_BYTES = 8;
inline constexpr uint32_t OUT_RING_FRAMES = 12000;  // 250 ms at 48 kHz

// Words written after creation are atomics: the other process reads them
// concurrently. Who writes what:
//   write_index  producer (client for out rings, relay for in rings), release
//   read_index   consumer (relay for out rings, client for in rings), release
//   wake_seq     relay, fetch_add(release), then a shared futex wake
//   closed, active, target_fill, rate (in ring)  relay, release
//   device_buffer, burst, callbacks              relay, relaxed ("plain")
//   underruns    relay, fetch_add
// The relay's side is one data callback at a time: the one holding the
// owner's token (core/callback_token.h), even while two streams call back.
struct ring_header {
    uint32_t magic;
    uint32_t version;
    uint32_t capacity;               // frames; the relay uses its own copy
    std::atomic<int32_t> rate;       // Hz
    uint32_t channels;
    uint32_t reserved0;
    std::atomic<uint32_t> write_index;
    std::atomic<uint32_t> read_index;
    std::atomic<uint32_t> wake_seq;  // futex word
    std::atomic<uint32_t> closed;
    std::atomic<uint32_t> active;
    std::atomic<int32_t> target_fill;    // out ring: frames the client should keep queued
    std::atomic<int32_t> device_buffer;  // out ring: output stream buffer size, frames
    std::atomic<int32_t> burst;          // out ring: output stream burst; in ring: capture stream burst; frames
    std::atomic<uint32_t> underruns;
    std::atomic<uint32_t> callbacks;
    uint32_t reserved1[3];
};
static_assert(sizeof(ring_header) == RING_HEADER_SIZE);
static_assert(offsetof(ring_header, magic) == 0);
static_assert(offsetof(ring_header, version) == 4);
static_assert(offsetof(ring_header, capacity) == 8);
static_assert(offsetof(ring_header, rate) == 12);
static_assert(offsetof(ring_header, channels) == 16);
static_assert(offsetof(ring_header, reserved0) == 20);
static_assert(offsetof(ring_header, write_index) == 24);
static_assert(offsetof(ring_header, read_index) == 28);
static_assert(offsetof(ring_header, wake_seq) == 32);
static_assert(offsetof(ring_header, closed) == 36);
static_assert(offsetof(ring_header, active) == 40);
static_assert(offsetof(ring_header, target_fill) == 44);
static_assert(offsetof(ring_header, device_buffer) == 48);
static_assert(offsetof(ring_header, burst) == 52);
static_assert(offsetof(ring_header, underruns) == 56);
static_assert(offsetof(ring_header, callbacks) == 60);
static_assert(offsetof(ring_header, reserved1) == 64);
static_assert(std::atomic<uint32_t>::is_always_lock_free);
static_assert(std::atomic<int32_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<uint32_t>) == 4 && alignof(std::atomic<uint32_t>) == 4);

/* any thread */
inline size_t ring_bytes(uint32_t capacity) {
    return RING_HEADER_SIZE + static_cast<size_t>(capacity) * RING_FRAME_BYTES;
}

// The most frames a producer may keep queued in a ring of `capacity`. Across
// the index's wrap past 2^32 the slot of index i + d is the one of i less
// r = 2^32 % capacity frames, so a slot comes round after r frames there, and
// after a whole ring anywhere else: a fill up to r (the capacity when r is 0)
// never overwrites an unread frame. The client library has the same rule
// (client/src/ring_reuse.h) for the writers of out rings.
/* any thread */
constexpr uint32_t ring_max_fill(uint32_t capacity) {
    if (capacity == 0) return 0;
    const uint32_t r = static_cast<uint32_t>((uint64_t{1} << 32) % capacity);
    return r == 0 ? capacity : r;
}
static_assert(ring_max_fill(OUT_RING_FRAMES) == 11296);

/* any thread */
inline float* ring_frames(ring_header* ring) {
    return reinterpret_cast<float*>(reinterpret_cast<unsigned char*>(ring) + RING_HEADER_SIZE);
}

// Creates, sizes, maps and initialises a ring (sealed against shrinking and
// growing when the kernel allows it). 0 on success, -1 after logging.
/* client worker */
int ring_create(uint32_t capacity, int32_t rate, ring_header** mapping, int* fd);

// Marks the ring closed, wakes every waiter and unmaps it. The caller closes
// the descriptor.
/* client worker */
void ring_release(ring_header* ring, uint32_t capacity);

// wake_seq += 1 (release), then FUTEX_WAKE of every waiter (shared futex).
/* data callback */
void ring_wake(ring_header* ring);

// Consumer step on an out ring for n frames of the device buffer `dst`
// (interleaved stereo float): copies what is there (runs of consecutive
// slots, split at the end of the frame area and where the index wraps past
// 2^32), zero fills the rest, publishes read_index, wakes. Returns the fill it found
// (write - read as uint32) through `available` and the frames it took.
// The caller is the one consumer: it holds the client's ring_consumer token.
struct consume_result {
    uint32_t available;
    uint32_t copied;
};
/* data callback */
consume_result out_ring_consume(ring_header* ring, uint32_t capacity, float* dst, int32_t n);

}  // namespace relay
