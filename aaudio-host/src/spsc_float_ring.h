// SPDX-License-Identifier: MIT
// Lock-free single-producer single-consumer ring of float samples. The
// producer is a data callback thread (never blocks, never allocates); the
// consumer is the WAV writer thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace aaudio_host::detail {

class SpscFloatRing {
public:
    explicit SpscFloatRing(size_t capacity) : buf_(capacity) {}

    size_t capacity() const { return buf_.size(); }

    // Producer: room for this many samples now.
    size_t free_space() const {
        uint64_t w = write_.load(std::memory_order_relaxed);
        uint64_t r = read_.load(std::memory_order_acquire);
        return buf_.size() - static_cast<size_t>(w - r);
    }

    // Producer: writes n samples produced by get(k), k = 0..n-1. The caller
    // checked free_space() first.
    template <typename Get>
    void write(size_t n, Get&& get) {
        uint64_t w = write_.load(std::memory_order_relaxed);
        size_t cap = buf_.size();
        size_t at = static_cast<size_t>(w % cap);
        for (size_t k = 0; k < n; ++k) {
            buf_[at] = get(k);
            if (++at == cap) at = 0;
        }
        write_.store(w + n, std::memory_order_release);
    }

    // Consumer: moves up to max samples into dst; returns how many.
    size_t read(float* dst, size_t max) {
        uint64_t r = read_.load(std::memory_order_relaxed);
        uint64_t w = write_.load(std::memory_order_acquire);
        size_t n = static_cast<size_t>(w - r);
        if (n > max) n = max;
        size_t cap = buf_.size();
        size_t at = static_cast<size_t>(r % cap);
        for (size_t k = 0; k < n; ++k) {
            dst[k] = buf_[at];
            if (++at == cap) at = 0;
        }
        read_.store(r + n, std::memory_order_release);
        return n;
    }

private:
    std::vector<float> buf_;
    std::atomic<uint64_t> write_{0};  // samples ever written; producer owns
    std::atomic<uint64_t> read_{0};   // samples ever read; consumer owns
};

}  // namespace aaudio_host::detail
