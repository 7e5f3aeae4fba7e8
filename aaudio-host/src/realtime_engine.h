// SPDX-License-Identifier: MIT
// The real-time engine: one callback thread per started stream, paced by
// CLOCK_MONOTONIC at the stream's burst period.
#pragma once

#include "stream.h"

namespace aaudio_host::detail {

// Body of a stream's callback thread; runs until the stream is closed,
// parked while it is not started.
void run_realtime_stream(Stream* s);

}  // namespace aaudio_host::detail
