// The LOW fill goal (VELMORA_FILL_GOAL_LOW): one burst queued, plus every
// burst the relay added to its ring target because this writer was late.
//
// One burst covers the wait from the writer's wake-up to the next callback.
// The relay adds a burst to target_fill for each callback that found the
// ring short; most of those mean the writer was late, and the goal follows
// them. Two kinds of rise do not, and are left out:
// - rises before the first write: the start-up of a client that had not
//   begun writing (the target at the first write is the base);
// - the rise that follows a growth of the device buffer: a larger buffer
//   asks for a burst more at once, which a one-burst ring cannot have ready.
//   A device growth seen in device_buffer gives that much credit, which the
//   next rise of the target spends; the credit lapses after a few callbacks
//   and shrinks when the buffer decays.
// A reopen starts the target again at two bursts; the base follows it down,
// so later rises count from there.
//
// Client side only (never on a real-time path): one mutex guards the state,
// since the writer and a query from another thread may both ask.
#pragma once

#include <cstdint>
#include <mutex>

#include "ring_access.h"

namespace velmora {

class LowFillGoal {
public:
    // The writer's first write: the target now becomes the base.
    void start(const RingAccess &ring);
    // Frames to keep queued, before the floor and the capacity are applied.
    int64_t frames(const RingAccess &ring);

private:
    // Callbacks after a device growth within which a target rise is that
    // growth's.
    static constexpr uint32_t kCreditCallbacks = 4;

    std::mutex mu_;
    bool started_ = false;    // guarded by mu_, as everything below
    int32_t base_ = 0;        // target_fill the rises are counted from
    int32_t last_target_ = 0; // as last seen
    int32_t last_device_ = 0; // device_buffer as last seen
    int64_t credit_ = 0;      // frames of device growth not yet matched by a target rise
    uint32_t credit_callbacks_ = 0; // the ring's callbacks when the credit was last given
};

} // namespace velmora
