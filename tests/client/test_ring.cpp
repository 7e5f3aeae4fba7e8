// SPDX-License-Identifier: MIT
#include "test_ring.h"

#include <linux/futex.h>
#include <stdexcept>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

using namespace wire_bytes;

// Creates a ring in a memory file and plays the relay's side of it. The constructor sizes the file
// for header and frames, maps it shared and writes the identifying header words; everything else,
// the indices included, starts at zero because ftruncate extends with zeros. A test then moves the
// ring along through atomic views of header words, while a second mapping of the same file may be
// in use on another thread. Consuming frees slots first and wakes afterwards, so a woken waiter
// finds the room already there.
TestRing::TestRing(uint32_t capacity, int32_t rate)
    : capacity_(capacity), size_(ring::header_size + std::size_t{capacity} * ring::frame_bytes) {
    fd_ = memfd_create("vl_ring", 0);
    if (fd_ < 0 || ftruncate(fd_, static_cast<off_t>(size_)) != 0) throw std::runtime_error("memfd");
    void *p = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p == MAP_FAILED) throw std::runtime_error("mmap");
    base_ = static_cast<unsigned char *>(p);
    put_u32(base_, ring::magic, kRingMagic);
    put_u32(base_, ring::version, 1);
    put_u32(base_, ring::capacity, capacity);
    put_i32(base_, ring::rate, rate);
    put_u32(base_, ring::channels, 2);
}

TestRing::~TestRing() {
    if (base_) munmap(base_, size_);
    if (fd_ >= 0) close(fd_);
}

// The offset must be a multiple of 4, as atomic_ref needs an aligned word.
std::atomic_ref<uint32_t> TestRing::u32(std::size_t offset) {
    return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(base_ + offset));
}

std::atomic_ref<int32_t> TestRing::i32(std::size_t offset) {
    return std::atomic_ref<int32_t>(*reinterpret_cast<int32_t *>(base_ + offset));
}

float &TestRing::sample(uint32_t slot, int ch) {
    return reinterpret_cast<float *>(base_ + ring::header_size + std::size_t{slot} * ring::frame_bytes)[ch];
}

void TestRing::wake_only() {
    // Shared futex: no FUTEX_PRIVATE_FLAG, the waiter maps the file elsewhere.
    syscall(SYS_futex, base_ + ring::wake_seq, FUTEX_WAKE, 2147483647, nullptr, nullptr, 0);
}

void TestRing::bump_and_wake() {
    // Stepped before the wake: a waiter about to sleep on the old value then fails the kernel's
    // compare and returns at once.
    u32(ring::wake_seq).fetch_add(1, std::memory_order_release);
    wake_only();
}

void TestRing::set_serving(int32_t target_fill, int32_t device_buffer, int32_t burst) {
    i32(ring::target_fill).store(target_fill, std::memory_order_release);
    i32(ring::device_buffer).store(device_buffer, std::memory_order_relaxed);
    i32(ring::burst).store(burst, std::memory_order_relaxed);
    // Stored last with release, so whoever acquires active as 1 also sees the three values above.
    u32(ring::active).store(1, std::memory_order_release);
}

uint32_t TestRing::consume(uint32_t n, std::vector<float> *sink) {
    uint32_t r = u32(ring::read_index).load(std::memory_order_acquire);
    uint32_t w = u32(ring::write_index).load(std::memory_order_acquire);
    // Unsigned subtraction holds across the wrap: r = 0xFFFFFFFF - 99 and w = 900 give 1000.
    uint32_t fill = w - r;
    uint32_t take = fill < n ? fill : n;
    if (take > capacity_) take = capacity_;
    if (sink) {
        // Slot of each index by itself: at the index's wrap past 2^32 the
        // slot jumps back to 0, not on to the next one.
        for (uint32_t k = 0; k < take; ++k) {
            uint32_t slot = slot_of(r + k, capacity_);
            sink->push_back(sample(slot, 0));
            sink->push_back(sample(slot, 1));
        }
    }
    // Published only after the copy, since a writer may refill these slots once it sees the new
    // index.
    u32(ring::read_index).store(r + take, std::memory_order_release);
    bump_and_wake();
    return take;
}
