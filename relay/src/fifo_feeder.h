// Feeds the shared microphone into a named FIFO as 48 kHz mono s16le, for
// PulseAudio's module-pipe-source.
#pragma once

namespace relay {

// Start-up step for --mic-fifo; never ends the process.
void fifo_feeder_setup(const char* path);

}  // namespace relay
