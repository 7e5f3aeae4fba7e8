// SPDX-License-Identifier: MIT
// The device side of a real-time stream: a position that advances at the
// sample rate on CLOCK_MONOTONIC, and can be moved (resynchronised) when the
// device found its buffer empty or after a stall.
#pragma once

#include <cstdint>

namespace aaudio_host::detail {

class DeviceTimeline {
public:
    explicit DeviceTimeline(int32_t rate) : rate_(rate) {}

    // From `now_ns` on the device position starts at `position`.
    void restart(int64_t now_ns, int64_t position) {
        origin_ns_ = now_ns;
        base_ = position;
    }
    // Frames the device has consumed (output) or produced (input) by now_ns.
    int64_t position(int64_t now_ns) const {
        int64_t dt = now_ns - origin_ns_;
        if (dt < 0) dt = 0;
        return base_ + dt / 1'000'000'000 * rate_ + dt % 1'000'000'000 * rate_ / 1'000'000'000;
    }
    // Moves the position by `frames` (negative: back) without touching time.
    void shift(int64_t frames) { base_ += frames; }
    // Earliest CLOCK_MONOTONIC time at which position() reaches `pos`.
    int64_t time_of(int64_t pos) const {
        int64_t frames = pos - base_;
        if (frames <= 0) return origin_ns_;
        return origin_ns_ + frames / rate_ * 1'000'000'000 +
               (frames % rate_ * 1'000'000'000 + rate_ - 1) / rate_;
    }

private:
    int64_t rate_;
    int64_t origin_ns_ = 0;
    int64_t base_ = 0;
};

}  // namespace aaudio_host::detail
