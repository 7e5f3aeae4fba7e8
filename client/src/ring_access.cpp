// SPDX-License-Identifier: MIT
#include "ring_access.h"

#include <algorithm>
#include <cstring>

namespace velmora {

static_assert(std::atomic_ref<uint32_t>::required_alignment <= 4);
static_assert(std::atomic_ref<int32_t>::required_alignment <= 4);

RingAccess::RingAccess(void *base, uint32_t capacity)
    : header_(static_cast<wire::RingHeader *>(base)),
      frames_(reinterpret_cast<float *>(static_cast<unsigned char *>(base) + wire::kRingHeaderSize)),
      capacity_(capacity), max_fill_(ring_max_fill(capacity)) {}

static uint32_t bounded_fill(uint32_t w, uint32_t r, uint32_t capacity) {
    // Free-running indices: the difference is right across a wrap of 2^32.
    return std::min(w - r, capacity);
}

// Calls run(slot, done, count) for the runs of consecutive slots that frames
// first..first+n-1 occupy. Frame i lies in slot i mod capacity of its 32-bit
// index, so a run ends at the end of the frame area and also where the index
// wraps past 2^32 (the slot then jumps back to 0, as 12000 does not divide
// 2^32). The relay's in ring producer places frames the same way.
template <class Run> void RingAccess::for_each_run(uint32_t first, uint32_t n, Run run) const {
    uint32_t done = 0;
    while (done < n) {
        uint32_t index = first + done;
        uint32_t s = index % capacity_;
        uint64_t to_index_wrap = (uint64_t{1} << 32) - index;
        uint32_t count = static_cast<uint32_t>(std::min<uint64_t>({n - done, capacity_ - s, to_index_wrap}));
        run(s, done, count);
        done += count;
    }
}

uint32_t RingAccess::fill() const {
    // Either side may be ours; both are read with acquire so that a fill we
    // act on is never older than the frames it describes.
    uint32_t r = word(header_->read_index).load(std::memory_order_acquire);
    uint32_t w = word(header_->write_index).load(std::memory_order_acquire);
    return bounded_fill(w, r, capacity_);
}

uint32_t RingAccess::free_room() const {
    uint32_t f = fill();
    return f < max_fill_ ? max_fill_ - f : 0;
}

uint32_t RingAccess::produce(const float *frames, uint32_t n, uint32_t fill_limit) {
    // write_index is ours alone; read_index is the relay's, and its acquire
    // load makes the slots it freed safe to overwrite.
    uint32_t w = word(header_->write_index).load(std::memory_order_relaxed);
    uint32_t r = word(header_->read_index).load(std::memory_order_acquire);
    uint32_t fill = bounded_fill(w, r, capacity_);
    uint32_t limit = std::min(fill_limit, max_fill_);
    uint32_t take = fill < limit ? std::min(n, limit - fill) : 0;
    if (take == 0) return 0;

    for_each_run(w, take, [&](uint32_t s, uint32_t done, uint32_t run) {
        std::memcpy(slot(s), frames + std::size_t{done} * 2, std::size_t{run} * wire::kFrameBytes);
    });
    word(header_->write_index).store(w + take, std::memory_order_release);
    return take;
}

uint32_t RingAccess::consume(float *frames, uint32_t n) {
    uint32_t r = word(header_->read_index).load(std::memory_order_relaxed);
    uint32_t w = word(header_->write_index).load(std::memory_order_acquire);
    uint32_t take = std::min(n, bounded_fill(w, r, capacity_));
    if (take == 0) return 0;

    for_each_run(r, take, [&](uint32_t s, uint32_t done, uint32_t run) {
        std::memcpy(frames + std::size_t{done} * 2, slot(s), std::size_t{run} * wire::kFrameBytes);
    });
    word(header_->read_index).store(r + take, std::memory_order_release);
    return take;
}

uint32_t RingAccess::stage(uint32_t first, const float *frames, uint32_t n) {
    // As in produce, the acquire load of read_index makes the slots behind
    // it ours to overwrite. A first behind it by up to half the index space
    // counts as behind; further back it reads as ahead and is bounded by
    // max_fill like any other start.
    uint32_t r = word(header_->read_index).load(std::memory_order_acquire);
    int32_t behind = static_cast<int32_t>(r - first);
    uint32_t dropped = behind > 0 ? std::min(static_cast<uint32_t>(behind), n) : 0;
    uint32_t start = first + dropped;
    uint32_t ahead = start - r; // 0..max_fill for a start a writer may use
    uint32_t room = ahead < max_fill_ ? max_fill_ - ahead : 0;
    uint32_t take = std::min(n - dropped, room);
    for_each_run(start, take, [&](uint32_t s, uint32_t done, uint32_t run) {
        if (frames)
            std::memcpy(slot(s), frames + std::size_t{dropped + done} * 2, std::size_t{run} * wire::kFrameBytes);
        else
            std::memset(slot(s), 0, std::size_t{run} * wire::kFrameBytes);
    });
    return dropped + take;
}

bool RingAccess::publish(uint32_t write_index) {
    // write_index is ours alone. It may not go back, since the relay could
    // be copying the frames it passed over and would see a negative fill;
    // nor may it pass max_fill, where the frames staged last would already
    // have replaced unread ones.
    uint32_t w = word(header_->write_index).load(std::memory_order_relaxed);
    uint32_t r = word(header_->read_index).load(std::memory_order_acquire);
    if (static_cast<int32_t>(write_index - w) < 0 || write_index - r > max_fill_) return false;
    word(header_->write_index).store(write_index, std::memory_order_release);
    return true;
}

RingSnapshot RingAccess::snapshot() const {
    RingSnapshot s{};
    s.rate = rate();
    s.read_index = word(header_->read_index).load(std::memory_order_acquire);
    s.write_index = word(header_->write_index).load(std::memory_order_acquire);
    s.fill = bounded_fill(s.write_index, s.read_index, capacity_);
    s.wake_seq = wake_seq();
    s.closed = word(header_->closed).load(std::memory_order_acquire);
    s.active = word(header_->active).load(std::memory_order_acquire);
    s.target_fill = target_fill();
    s.device_buffer = device_buffer();
    s.burst = burst();
    s.underruns = word(header_->underruns).load(std::memory_order_relaxed);
    s.callbacks = word(header_->callbacks).load(std::memory_order_relaxed);
    return s;
}

} // namespace velmora
