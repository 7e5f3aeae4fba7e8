// SPDX-License-Identifier: MIT
// What AAudioStream_getTimestamp reports: a result and, with AAUDIO_OK, a
// frame position with the CLOCK_MONOTONIC time the device presented (output)
// or captured (input) that frame.
//
// The position and its time must be read as one pair (a position from one
// update with the time of another is off by a whole update period), so they
// sit behind a sequence count: odd while an update is being written. One
// writer at a time (the stream's real-time thread, or the deterministic
// engine's test control under its lock); any number of readers, which never
// block the writer. Every word is an atomic, so a torn read is only retried.
#pragma once

#include <aaudio/AAudio.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace aaudio_host::detail {

struct TimestampReading {
    aaudio_result_t result = AAUDIO_ERROR_INVALID_STATE;
    uint64_t start_gen = 0;  // start generation the reading belongs to (real-time engine)
    int64_t position = 0;    // frames
    int64_t time_ns = 0;     // CLOCK_MONOTONIC
};

class DeviceTimestamp {
public:
    // Writer side.
    void publish(const TimestampReading& r) {
        uint64_t s = seq_.load(std::memory_order_relaxed);
        seq_.store(s + 1, std::memory_order_relaxed);
        // The odd count is visible before any of the new words.
        std::atomic_thread_fence(std::memory_order_release);
        result_.store(r.result, std::memory_order_relaxed);
        start_gen_.store(r.start_gen, std::memory_order_relaxed);
        position_.store(r.position, std::memory_order_relaxed);
        time_ns_.store(r.time_ns, std::memory_order_relaxed);
        seq_.store(s + 2, std::memory_order_release);
    }

    // Reader side: one consistent update.
    TimestampReading read() const {
        for (;;) {
            uint64_t before = seq_.load(std::memory_order_acquire);
            if (before & 1) {
                std::this_thread::yield();
                continue;
            }
            TimestampReading r;
            r.result = result_.load(std::memory_order_relaxed);
            r.start_gen = start_gen_.load(std::memory_order_relaxed);
            r.position = position_.load(std::memory_order_relaxed);
            r.time_ns = time_ns_.load(std::memory_order_relaxed);
            // The words above are read before the count is checked again.
            std::atomic_thread_fence(std::memory_order_acquire);
            if (seq_.load(std::memory_order_relaxed) == before) return r;
        }
    }

private:
    std::atomic<uint64_t> seq_{0};
    std::atomic<aaudio_result_t> result_{AAUDIO_ERROR_INVALID_STATE};
    std::atomic<uint64_t> start_gen_{0};
    std::atomic<int64_t> position_{0};
    std::atomic<int64_t> time_ns_{0};
};

}  // namespace aaudio_host::detail
