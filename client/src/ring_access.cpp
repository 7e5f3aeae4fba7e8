#include "ring_access.h"

#include <algorithm>
#include <cstring>

namespace velmora {

static_assert(std::atomic_ref<uint32_t>::required_alignment <= 4);
static_assert(std::atomic_ref<int32_t>::required_alignment <= 4);

RingAccess::RingAccess(void *base, uint32_t capacity)
    : header_(static_cast<wire::RingHeader *>(base)),
      frames_(reinterpret_cast<float *>(static_cast<unsigned char *>(base) + wire::kRingHeaderSize)),
      capacity_(capacity) {}

static uint32_t bounded_fill(uint32_t w, uint32_t r, uint32_t capacity) {
    // Free-running indices: the difference is right across a wrap of 2^32.
    return std::min(w - r, capacity);
}

uint32_t RingAccess::fill() const {
    // Either side may be ours; both are read with acquire so that a fill we
    // act on is never older than the frames it describes.
    uint32_t r = word(header_->read_index).load(std::memory_order_acquire);
    uint32_t w = word(header_->write_index).load(std::memory_order_acquire);
    return bounded_fill(w, r, capacity_);
}

uint32_t RingAccess::produce(const float *frames, uint32_t n, uint32_t fill_limit) {
    // write_index is ours alone; read_index is the relay's, and its acquire
    // load makes the slots it freed safe to overwrite.
    uint32_t w = word(header_->write_index).load(std::memory_order_relaxed);
    uint32_t r = word(header_->read_index).load(std::memory_order_acquire);
    uint32_t fill = bounded_fill(w, r, capacity_);
    uint32_t limit = std::min(fill_limit, capacity_);
    uint32_t take = fill < limit ? std::min(n, limit - fill) : 0;
    if (take == 0) return 0;

    uint32_t p = w % capacity_;
    uint32_t first = std::min(capacity_ - p, take);
    std::memcpy(slot(p), frames, std::size_t{first} * wire::kFrameBytes);
    if (take > first)
        std::memcpy(slot(0), frames + std::size_t{first} * 2, std::size_t{take - first} * wire::kFrameBytes);

    word(header_->write_index).store(w + take, std::memory_order_release);
    return take;
}

uint32_t RingAccess::consume(float *frames, uint32_t n) {
    uint32_t r = word(header_->read_index).load(std::memory_order_relaxed);
    uint32_t w = word(header_->write_index).load(std::memory_order_acquire);
    uint32_t take = std::min(n, bounded_fill(w, r, capacity_));
    if (take == 0) return 0;

    uint32_t p = r % capacity_;
    uint32_t first = std::min(capacity_ - p, take);
    std::memcpy(frames, slot(p), std::size_t{first} * wire::kFrameBytes);
    if (take > first)
        std::memcpy(frames + std::size_t{first} * 2, slot(0), std::size_t{take - first} * wire::kFrameBytes);

    word(header_->read_index).store(r + take, std::memory_order_release);
    return take;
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
