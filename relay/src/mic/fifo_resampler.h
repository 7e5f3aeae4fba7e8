// SPDX-License-Identifier: MIT
// The resampling step at the end of the capture callback: a captured block
// becomes 48 kHz mono int16 samples in the FIFO feeder's buffer.
#pragma once

#include <cstdint>

#include "core/capture_format.h"
#include "mic/fifo_record.h"

namespace relay {

// Does nothing unless the feeder holds a consumer and n > 0. Otherwise: one
// output sample every format.rate / 48000 input frames, interpolated linearly
// between neighbouring frames (across the block boundary through the last
// frame of the previous block), averaged over left and right, clamped and
// rounded to int16; stops when the buffer is full (the rest of the block is
// lost). Publishes write_pos and wakes the feeder thread. Real-time safe: no
// lock, no allocation, one futex wake.
/* data callback */
void fifo_resample_step(fifo_feeder* f, const void* audio, uint32_t n, const capture_format& format);

}  // namespace relay
