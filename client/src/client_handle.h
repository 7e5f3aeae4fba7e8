// SPDX-License-Identifier: MIT
// What a velmora_client handle holds.
#pragma once

#include <cstdint>

#include "low_fill_goal.h"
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
    mutable velmora::LowFillGoal low_goal; // state of VELMORA_FILL_GOAL_LOW
};
