// SPDX-License-Identifier: MIT
// velmora-rec's recording: reads the in ring into the WAV writer.
#pragma once

#include <csignal>
#include <cstdint>

#include "rec_writer.h"
#include "velmora/client.h"

namespace velmora::rec {

// Reads until the writer is full, a stop signal comes (stop_signals counts
// SIGINT/SIGTERM), or the relay goes or sends no frame for
// silence_timeout_ms. Returns an exit code.
int run_rec_loop(velmora_client *c, RecWriter &out, int32_t silence_timeout_ms,
                 const volatile sig_atomic_t *stop_signals);

} // namespace velmora::rec
