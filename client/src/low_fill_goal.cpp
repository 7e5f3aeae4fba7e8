// SPDX-License-Identifier: MIT
#include "low_fill_goal.h"

#include <algorithm>

namespace velmora {

namespace {

constexpr int32_t kFallbackBurst = 192; // frames, when the header has no usable burst

} // namespace

void LowFillGoal::set_decay(const GoalDecay &decay) {
    std::lock_guard<std::mutex> lock(mu_);
    decay_ = decay;
}

void LowFillGoal::start(const RingAccess &ring) {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return;
    started_ = true;
    last_target_ = ring.target_fill();
    last_device_ = ring.device_buffer();
}

int64_t LowFillGoal::frames(const RingAccess &ring, int64_t now_ns) {
    int32_t burst = ring.burst();
    int64_t one_burst = burst > 0 ? burst : kFallbackBurst;
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return one_burst;
    if (last_rise_ns_ == 0) last_rise_ns_ = now_ns;

    // Device first: the relay publishes a growth before the short callback
    // that follows it, so its credit is there when that rise is seen.
    int32_t device = ring.device_buffer();
    uint32_t callbacks = ring.snapshot().callbacks;
    if (credit_ > 0 && callbacks - credit_callbacks_ > kCreditCallbacks) credit_ = 0;
    if (device > last_device_) {
        // The relay grows the buffer after an xrun: the device ran dry and
        // now takes a whole buffer at once, of which the ring had one burst.
        credit_ = std::max<int64_t>(int64_t{device} - one_burst, 0);
        credit_callbacks_ = callbacks;
    } else if (device < last_device_) {
        credit_ = 0; // a decay step: no refill follows
    }
    last_device_ = device;

    int32_t target = ring.target_fill();
    if (target < last_target_) {
        // A reopen: a new stream, a new start.
        extra_ = 0;
        credit_ = 0;
        last_step_ns_ = 0;
        backoff_ = 1;
        last_rise_ns_ = now_ns;
    } else if (target > last_target_) {
        int64_t rise = int64_t{target} - last_target_;
        int64_t spent = std::min(rise, credit_);
        credit_ -= spent;
        if (rise > spent) {
            extra_ += rise - spent;
            if (last_step_ns_ != 0 && now_ns - last_step_ns_ < decay_.window_ns && backoff_ < decay_.backoff_max)
                backoff_ *= 2;
            last_rise_ns_ = now_ns;
        }
    }
    last_target_ = target;

    if (decay_.on && extra_ > 0) {
        const int64_t quiet = decay_.quiet_ns * backoff_;
        const int64_t since = now_ns - std::max(last_rise_ns_, last_step_ns_);
        if (since > quiet) {
            extra_ = std::max<int64_t>(extra_ - one_burst, 0);
            last_step_ns_ = now_ns;
        }
    }
    return one_burst + extra_;
}

} // namespace velmora
