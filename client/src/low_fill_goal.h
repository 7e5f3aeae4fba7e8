// SPDX-License-Identifier: MIT
// The LOW fill goal (VELMORA_FILL_GOAL_LOW): one burst queued, plus every
// burst the relay added to its ring target because this writer was late,
// given back again after quiet times.
//
// One burst covers the wait from the writer's wake-up to the next callback.
// The relay adds a burst to target_fill for each callback that found the
// ring short; most of those mean the writer was late, and the goal follows
// them. Two kinds of rise do not, and are left out:
// - rises before the first write: the start-up of a client that had not
//   begun writing (the target at the first write is where counting starts);
// - the rises that follow a growth of the device buffer: the relay grows it
//   after an xrun, when the device ran dry; it then takes a whole buffer at
//   once, back to back, and a one-burst ring has one burst of it ready. A
//   growth seen in device_buffer gives a credit of the new buffer less one
//   burst, which the next rises of the target spend; the credit lapses after
//   a few callbacks, and a decay step cancels it.
// The relay's target never shrinks while a stream lives; this goal does,
// when decay is on: after a quiet time without a counted rise it gives back
// one burst, and again after each further quiet time, never below one burst.
// A rise within the window after such a step means it went too far: the
// quiet time doubles (up to a cap), as the relay's device-buffer decay does,
// with the same three settings. A reopen starts the target again at two
// bursts and this goal at one burst.
//
// Client side only (never on a real-time path): one mutex guards the state,
// since the writer and a query from another thread may both ask.
#pragma once

#include <cstdint>
#include <mutex>

#include "ring_access.h"

namespace velmora {

struct GoalDecay {
    bool on = false;
    int64_t quiet_ns = 10'000'000'000;  // before a step
    int64_t window_ns = 5'000'000'000;  // after a step, in which a rise doubles the quiet time
    uint32_t backoff_max = 32;
};

class LowFillGoal {
public:
    void set_decay(const GoalDecay &decay);
    // The writer's first write: counting starts from the target now.
    void start(const RingAccess &ring);
    // Frames to keep queued at now_ns (CLOCK_MONOTONIC), before the floor
    // and the capacity are applied.
    int64_t frames(const RingAccess &ring, int64_t now_ns);

private:
    // Callbacks after a device growth within which a target rise is that
    // growth's.
    static constexpr uint32_t kCreditCallbacks = 4;

    std::mutex mu_;
    GoalDecay decay_;          // guarded by mu_, as everything below
    bool started_ = false;
    int64_t extra_ = 0;        // frames above one burst: the counted rises not given back
    int32_t last_target_ = 0;  // target_fill as last seen
    int32_t last_device_ = 0;  // device_buffer as last seen
    int64_t credit_ = 0;       // frames of device growth not yet matched by a target rise
    uint32_t credit_callbacks_ = 0; // the ring's callbacks when the credit was last given
    int64_t last_rise_ns_ = 0;      // the latest counted rise, or the start
    int64_t last_step_ns_ = 0;      // the latest step back; 0 = none
    uint32_t backoff_ = 1;          // multiplier of the quiet time
};

} // namespace velmora
