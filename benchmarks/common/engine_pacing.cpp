// SPDX-License-Identifier: MIT
#include "engine_pacing.h"

#include "bench_stream.h"
#include "thread_cpu.h"

#include <aaudio/AAudio.h>
#include <aaudio_host/control.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace bench {

namespace {

// Opens an output stream with an idle callback, lets it run for the given time and takes the cost
// of its callback thread from two samples of this process's threads. The thread is found by its
// name, built from the stream's id. A failed open or a missing thread is reported through the
// error text, with the rates left at 0.
aaudio_data_callback_result_t nothing(AAudioStream*, void*, void*, int32_t) {
    return AAUDIO_CALLBACK_RESULT_CONTINUE;
}

}  // namespace

PacingCost measure_engine_pacing(double seconds, int buffer_bursts) {
    PacingCost cost;
    // No WAV writer: the pacing alone.
    std::string saved = std::getenv("AAUDIO_HOST_OUTPUT_DIR") ? std::getenv("AAUDIO_HOST_OUTPUT_DIR") : "";
    unsetenv("AAUDIO_HOST_OUTPUT_DIR");
    AAudioStream* s = nullptr;
    aaudio_result_t rc = open_bench_output(nothing, nullptr, &s);
    // The engine reads the variable during the open, so it is put back straight after, ahead of
    // the error return.
    if (!saved.empty()) setenv("AAUDIO_HOST_OUTPUT_DIR", saved.c_str(), 1);
    if (rc != AAUDIO_OK || !s) {
        cost.error = std::string("AAudio open: ") + AAudio_convertResultToText(rc);
        return cost;
    }
    cost.burst = AAudioStream_getFramesPerBurst(s);
    AAudioStream_setBufferSizeInFrames(s, cost.burst * buffer_bursts);
    // Read back, as the engine may settle on another size than the one asked for.
    cost.buffer = AAudioStream_getBufferSizeInFrames(s);
    AAudioStream_requestStart(s);
    // Let the thread start and name itself, then measure.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::string name = "aaudio-out-" + std::to_string(aaudio_host::stream_id(s));
    auto before = thread_samples(getpid());
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Sampled before the stop, while the stream still has its callback thread to list.
    auto after = thread_samples(getpid());
    // Measured rather than requested time: 30 ms of CPU over 10 s gives 3 ms per second.
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    AAudioStream_requestStop(s);
    AAudioStream_close(s);
    for (const ThreadDelta& d : thread_deltas(before, after))
        if (d.name == name) {
            cost.cpu_ms_per_s = d.cpu_ms / wall;
            cost.wakeups_per_s = double(d.wakeups) / wall;
            return cost;
        }
    cost.error = "no thread named " + name;
    return cost;
}

}  // namespace bench
