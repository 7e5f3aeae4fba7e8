// SPDX-License-Identifier: MIT
// The output stream the benchmarks open on the engine themselves: low-latency
// mode, 48000 Hz stereo float, a data callback.
#pragma once

#include <aaudio/AAudio.h>

namespace bench {

inline constexpr int32_t BENCH_RATE = 48000;

// AAUDIO_OK with *stream set, or the open's error. The engine's environment
// (WAV output, presentation log) is read during the open.
aaudio_result_t open_bench_output(AAudioStream_dataCallback callback, void* user, AAudioStream** stream);

}  // namespace bench
