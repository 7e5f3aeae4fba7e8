// What a velmora_client handle holds.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>

#include "ring_mapping.h"
#include "velmora/client.h"
#include "wire_format.h"

struct velmora_client {
    int sock = -1;
    velmora::wire::AckMsg ack{};
    velmora::RingMapping out;  // always mapped for a live handle
    velmora::RingMapping in;   // mapped when the ack announced an in ring
    int32_t fill_floor_frames = 0; // from the options
    int32_t fill_goal = VELMORA_FILL_GOAL_TARGET; // from the options

    // LOW fill goal: the ring's target_fill when this client first wrote
    // (kNoWriteYet before), lowered when the target falls below it (a
    // reopen). Set by the writing thread, lowered by any thread that asks
    // for the goal; each store leaves a target that was published.
    static constexpr int32_t kNoWriteYet = INT32_MIN;
    mutable std::atomic<int32_t> low_goal_base{kNoWriteYet};
};
