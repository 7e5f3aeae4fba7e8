// SPDX-License-Identifier: MIT
// The relay's last second after a stop signal. Client workers are detached
// threads, and a process that returns from main ends them wherever they are:
// a stream closed halfway (or not at all) leaves out of what the device
// recorded the frames it had already played, and a client that had just
// queued its last frames would lose them. So before the exit every client is
// let go the way a hang-up would: rings that still hold frames play out
// first, then each connection is shut down and its worker's teardown stops
// and closes its stream. All of it within one second: a client that goes on
// writing does not hold the stop back longer.
#pragma once

#include <cstdint>

namespace relay {

inline constexpr int64_t EXIT_PLAY_OUT_NS = 1000000000;  // the whole wait, at most

// Returns once every client record is freed, or `budget_ns` has passed.
/* main thread */
void exit_play_out(int64_t budget_ns = EXIT_PLAY_OUT_NS);

}  // namespace relay
