// SPDX-License-Identifier: MIT
#include "bench_stream.h"

namespace bench {

// Builds a low-latency stereo float output stream around the caller's data callback and opens it
// without starting it; starting and closing are left to the caller.
aaudio_result_t open_bench_output(AAudioStream_dataCallback callback, void* user, AAudioStream** stream) {
    AAudioStreamBuilder* b = nullptr;
    aaudio_result_t rc = AAudio_createStreamBuilder(&b);
    if (rc != AAUDIO_OK) return rc;
    AAudioStreamBuilder_setDirection(b, AAUDIO_DIRECTION_OUTPUT);
    AAudioStreamBuilder_setPerformanceMode(b, AAUDIO_PERFORMANCE_MODE_LOW_LATENCY);
    AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_FLOAT);
    AAudioStreamBuilder_setChannelCount(b, 2);
    AAudioStreamBuilder_setSampleRate(b, BENCH_RATE);
    AAudioStreamBuilder_setDataCallback(b, callback, user);
    *stream = nullptr;
    // The result is kept in rc because the builder is deleted whether or not the open succeeded.
    rc = AAudioStreamBuilder_openStream(b, stream);
    AAudioStreamBuilder_delete(b);
    return rc;
}

}  // namespace bench
