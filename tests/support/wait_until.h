// SPDX-License-Identifier: MIT
// Polling for a condition with a time-out: how every test waits for another
// thread or process, never with a fixed sleep.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace test_support {

// Polls `pred` every `step` until it holds or `timeout` has passed; true when
// it held (checked once more at the deadline).
inline bool wait_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return pred();
        std::this_thread::sleep_for(step);
    }
}

}  // namespace test_support
