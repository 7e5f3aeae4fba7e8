// SPDX-License-Identifier: MIT
// One blocking library call on a thread of its own, for wake-up tests: the
// test sees the thread asleep in the kernel before it acts, then collects the
// call's result.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "thread_state.h"
#include "velmora/client.h"

// The waits' own limit is far beyond the time a woken waiter may take to
// return, so a wake that does not reach the sleeper (a private futex, say)
// shows up as a waiter still asleep, not as a late success.
constexpr int32_t kLongWaitMs = 60000;
constexpr auto kWokenWithin = std::chrono::seconds(20);
constexpr int kStillWaiting = 1;

class Waiter {
public:
    explicit Waiter(std::function<int()> call)
        : thread_([this, call = std::move(call)] {
              tid_.store(current_tid());
              result_.store(call());
              done_.store(true);
          }) {}
    // velmora_client_wait(c, what, n, timeout_ms).
    Waiter(velmora_client *c, int what, uint32_t n, int32_t timeout_ms)
        : Waiter([=] { return velmora_client_wait(c, what, n, timeout_ms); }) {}
    ~Waiter() {
        if (thread_.joinable()) thread_.join();
    }
    // True once the waiter sleeps in the kernel (the futex).
    bool asleep() {
        while (tid_.load() == 0) std::this_thread::yield();
        return wait_until_sleeping(tid_.load());
    }
    // The call's result, or kStillWaiting if it did not return in time.
    int join() {
        const auto deadline = std::chrono::steady_clock::now() + kWokenWithin;
        while (!done_.load() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        int r = done_.load() ? result_.load() : kStillWaiting;
        thread_.join();
        return r;
    }
    bool done() const { return done_.load(); }

private:
    std::atomic<pid_t> tid_{0};
    std::atomic<int> result_{kStillWaiting};
    std::atomic<bool> done_{false};
    std::thread thread_;
};
