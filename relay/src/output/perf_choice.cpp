// SPDX-License-Identifier: MIT
#include "output/perf_choice.h"

#include <aaudio/AAudio.h>

#include <algorithm>

#include "output/output_stream.h"

namespace relay {

// The buffer output_open would size from the same fields: ms × 48 as the
// protocol's 32-bit product (a wrapped, negative one asks for no buffer),
// else bf.
int32_t hello_buffer_wish_frames(int32_t ms, int32_t bf) {
    if (ms > 0) return std::max(ms_to_frames(ms), 0);
    return bf > 0 ? bf : 0;
}

int32_t perf_mode_for_hello(int32_t perf, int32_t ms, int32_t bf) {
    if (perf == 0) return AAUDIO_PERFORMANCE_MODE_NONE;
    if (perf == 2) return AAUDIO_PERFORMANCE_MODE_POWER_SAVING;
    return hello_buffer_wish_frames(ms, bf) >= POWER_SAVING_WISH_FRAMES ? AAUDIO_PERFORMANCE_MODE_POWER_SAVING
                                                                        : AAUDIO_PERFORMANCE_MODE_LOW_LATENCY;
}

}  // namespace relay
