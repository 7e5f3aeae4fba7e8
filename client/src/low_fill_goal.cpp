#include "low_fill_goal.h"

#include <algorithm>

namespace velmora {

namespace {

constexpr int32_t kFallbackBurst = 192; // frames, when the header has no usable burst

uint32_t callbacks_of(const RingAccess &ring) { return ring.snapshot().callbacks; }

} // namespace

void LowFillGoal::start(const RingAccess &ring) {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return;
    started_ = true;
    base_ = last_target_ = ring.target_fill();
    last_device_ = ring.device_buffer();
    credit_ = 0;
}

int64_t LowFillGoal::frames(const RingAccess &ring) {
    int32_t burst = ring.burst();
    int64_t one_burst = burst > 0 ? burst : kFallbackBurst;
    std::lock_guard<std::mutex> lock(mu_);
    if (!started_) return one_burst;

    // Device first: the relay publishes a growth before the short callback
    // that follows it, so its credit is there when that rise is seen.
    int32_t device = ring.device_buffer();
    uint32_t callbacks = callbacks_of(ring);
    if (credit_ > 0 && callbacks - credit_callbacks_ > kCreditCallbacks) credit_ = 0;
    if (device > last_device_) {
        credit_ += int64_t{device} - last_device_;
        credit_callbacks_ = callbacks;
    } else if (device < last_device_) {
        credit_ = std::max<int64_t>(credit_ - (int64_t{last_device_} - device), 0);
    }
    last_device_ = device;

    int32_t target = ring.target_fill();
    if (target < last_target_) {
        credit_ = 0; // a reopen: a new stream, a new start
    } else if (target > last_target_ && credit_ > 0) {
        int64_t spent = std::min<int64_t>(int64_t{target} - last_target_, credit_);
        credit_ -= spent;
        base_ = static_cast<int32_t>(std::min<int64_t>(int64_t{base_} + spent, target));
    }
    last_target_ = target;
    base_ = std::min(base_, target);
    return one_burst + (int64_t{target} - base_);
}

} // namespace velmora
