// SPDX-License-Identifier: MIT
// Feeds the shared microphone into a named FIFO as 48 kHz mono s16le, for
// PulseAudio's module-pipe-source.
// The record it drains, and who owns which of its words: mic/fifo_record.h.
#pragma once

#include "mic/fifo_record.h"

namespace relay {

// Start-up step for --mic-fifo; never ends the process.
/* main thread */
void fifo_feeder_setup(const char* path);

// Body of the detached feeder thread; loops for the life of the process.
/* fifo feeder */
void* fifo_feeder_thread(void* feeder);

// Tests only: stops the feeder thread (releasing its consumer and closing its
// descriptor), unpublishes the record and frees it. No capture callback may
// run meanwhile.
/* tests only */
void fifo_feeder_shutdown_for_test();

}  // namespace relay
