// SPDX-License-Identifier: MIT
// velmora-play's streaming: keeps the out ring at its fill goal from a
// source, records statistics, and drains at the end or on a stop signal.
#pragma once

#include <csignal>

#include "frame_source.h"
#include "stats_output.h"
#include "velmora/client.h"

namespace velmora::play {

// stop_signals counts SIGINT/SIGTERM: one stops reading the source and
// drains, a second gives up draining. jitter_ms > 0 makes one write about
// every second a random 0..jitter_ms ms late. Returns an exit code.
int run_play_loop(velmora_client *client, FrameSource &source, StatsLine &line, StatsCsv &csv,
                  const volatile sig_atomic_t *stop_signals, uint32_t jitter_ms = 0);

} // namespace velmora::play
