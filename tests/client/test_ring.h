// SPDX-License-Identifier: MIT
// A ring made the way the relay makes one (memfd, header at byte 0, frames
// at byte 76), mapped on the test's side. The library maps the same file at
// another address, so a futex wake here reaches it only as a shared futex.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wire_bytes.h"

class TestRing {
public:
    TestRing(uint32_t capacity, int32_t rate);
    ~TestRing();
    TestRing(const TestRing &) = delete;
    TestRing &operator=(const TestRing &) = delete;

    int fd() const { return fd_; }
    uint32_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }

    // Header words, accessed atomically as the relay does.
    std::atomic_ref<uint32_t> u32(std::size_t offset);
    std::atomic_ref<int32_t> i32(std::size_t offset);
    // Channel ch of the frame in slot s.
    float &sample(uint32_t slot, int ch);

    // The relay's wake step: wake_seq += 1, then wake every waiter.
    void bump_and_wake();
    // The release's wake: waiters woken, wake_seq left alone.
    void wake_only();
    // What the relay has done by ack time: active = 1 and first target values.
    void set_serving(int32_t target_fill, int32_t device_buffer, int32_t burst);

    // The relay's consumer step on an out ring: takes up to n frames (copied
    // to *sink when given, in runs of consecutive slots), then wakes.
    uint32_t consume(uint32_t n, std::vector<float> *sink = nullptr);

private:
    int fd_ = -1;
    unsigned char *base_ = nullptr;
    uint32_t capacity_;
    std::size_t size_;
};

// Index i of a free-running 32-bit counter lies in this slot.
inline uint32_t slot_of(uint32_t index, uint32_t capacity) { return index % capacity; }
