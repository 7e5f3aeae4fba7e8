// SPDX-License-Identifier: MIT
// The client's side of one mapped ring: index rules, frame copies and the
// header words shared with the relay.
//
// The relay (or anything else holding the memory file) can write any byte of
// the mapping, so the capacity used for slot positions and bounds is the one
// the ack announced, checked once at mapping time, never the header's copy;
// and a fill read back from the indices is clamped to that capacity. A
// writer keeps at most max_fill() frames queued (ring_reuse.h): beyond that a
// slot of the index wrap's far side still holds an unread frame.
#pragma once

#include <atomic>
#include <cstdint>

#include "ring_reuse.h"
#include "wire_format.h"

namespace velmora {

struct RingSnapshot {
    int32_t rate;
    uint32_t write_index;
    uint32_t read_index;
    uint32_t fill; // 0..capacity
    uint32_t wake_seq;
    uint32_t closed;
    uint32_t active;
    int32_t target_fill;
    int32_t device_buffer;
    int32_t burst;
    uint32_t underruns;
    uint32_t callbacks;
};

class RingAccess {
public:
    RingAccess() = default;
    // base: start of a mapping of wire::ring_file_size(capacity) bytes.
    RingAccess(void *base, uint32_t capacity);

    bool valid() const { return header_ != nullptr; }
    uint32_t capacity() const { return capacity_; }
    // The most frames a writer may have queued, ring_max_fill(capacity).
    uint32_t max_fill() const { return max_fill_; }
    wire::RingHeader *header() const { return header_; }

    // Frames queued, bounded by the capacity.
    uint32_t fill() const;
    // Room a writer has before max_fill().
    uint32_t free_room() const;

    // Producer step (out ring): copies up to n frames, never more than the
    // free room nor than what brings the fill to fill_limit, then publishes
    // write_index with a release store. Returns the frames taken.
    uint32_t produce(const float *frames, uint32_t n, uint32_t fill_limit);

    // Consumer step (in ring): copies up to n frames out, then publishes
    // read_index with a release store. Returns the frames taken.
    uint32_t consume(float *frames, uint32_t n);

    // Staged producer steps (out ring). stage copies n frames (nullptr:
    // silence) to the slots of indices first.. without publishing them,
    // dropping those before read_index and ending max_fill() ahead of it;
    // returns the frames used up, the dropped ones included. publish stores
    // write_index (release) when it neither goes back nor lies more than
    // max_fill() ahead of read_index; false otherwise.
    uint32_t stage(uint32_t first, const float *frames, uint32_t n);
    bool publish(uint32_t write_index);

    uint32_t wake_seq() const { return word(header_->wake_seq).load(std::memory_order_acquire); }
    bool closed() const { return word(header_->closed).load(std::memory_order_acquire) != 0; }
    int32_t rate() const { return sword(header_->rate).load(std::memory_order_acquire); }
    int32_t target_fill() const { return sword(header_->target_fill).load(std::memory_order_acquire); }
    // Written by the relay with plain single-word stores; read whole.
    int32_t device_buffer() const { return sword(header_->device_buffer).load(std::memory_order_relaxed); }
    int32_t burst() const { return sword(header_->burst).load(std::memory_order_relaxed); }

    RingSnapshot snapshot() const;

    // Address of the futex word for FUTEX_WAIT.
    uint32_t *wake_word() const { return &header_->wake_seq; }

private:
    static std::atomic_ref<uint32_t> word(uint32_t &w) { return std::atomic_ref<uint32_t>(w); }
    static std::atomic_ref<int32_t> sword(int32_t &w) { return std::atomic_ref<int32_t>(w); }
    template <class Run> void for_each_run(uint32_t first, uint32_t n, Run run) const;
    float *slot(uint32_t s) const { return frames_ + std::size_t{s} * 2; }

    wire::RingHeader *header_ = nullptr;
    float *frames_ = nullptr;
    uint32_t capacity_ = 0;
    uint32_t max_fill_ = 0;
};

} // namespace velmora
