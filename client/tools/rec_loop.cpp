// SPDX-License-Identifier: MIT
#include "rec_loop.h"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "rec_options.h"

namespace velmora::rec {

namespace {

// Moves captured frames from the client's in ring to the writer until the writer is full, a stop
// signal was counted or something fails. Each pass reads first and waits only when the read
// brought nothing, so a backlog is taken without waiting. The result is an exit code; client and
// file stay open for the caller.
constexpr uint32_t kReadFrames = 1024;
// Bounds one wait, so that the stop counter and the silence timeout are looked at again about ten
// times a second while no frames come.
constexpr int32_t kWaitSliceMs = 100;

// Monotonic, so that setting the system clock cannot stretch or cut the silence timeout.
int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

int run_rec_loop(velmora_client *c, RecWriter &out, int32_t silence_timeout_ms,
                 const volatile sig_atomic_t *stop_signals) {
    std::vector<float> frames(static_cast<size_t>(kReadFrames) * VELMORA_CHANNELS);
    int64_t last_audio = now_ms();
    std::string error;
    while (!out.full() && *stop_signals == 0) {
        // The rate is read before the frames: frames the relay wrote after a
        // change are then never taken at the old rate for longer than one read.
        const int32_t rate = velmora_client_in_rate(c);
        const int32_t n = velmora_client_read(c, frames.data(), kReadFrames);
        if (n < 0 || rate < 0) {
            std::fprintf(stderr, "velmora-rec: recording stopped: %s\n", velmora_strerror(n < 0 ? n : rate));
            return kExitRecordingFailed;
        }
        if (n > 0) {
            last_audio = now_ms();
            if (!out.push(frames.data(), static_cast<uint32_t>(n), rate, &error)) {
                std::fprintf(stderr, "velmora-rec: %s\n", error.c_str());
                return kExitOutput;
            }
            continue;
        }
        int w = velmora_client_wait(c, VELMORA_WAIT_IN_FRAMES, 1, kWaitSliceMs);
        // A slice that times out is no error by itself; the result of the check replaces it and
        // decides whether to go on.
        if (w == VELMORA_ERROR_TIMEOUT) w = velmora_client_check(c);
        if (w != VELMORA_OK) {
            std::fprintf(stderr, "velmora-rec: recording stopped: %s\n", velmora_strerror(w));
            return kExitRecordingFailed;
        }
        // Silence means no frames at all: frames full of zeros still move last_audio forward.
        if (now_ms() - last_audio > silence_timeout_ms) {
            std::fprintf(stderr, "velmora-rec: no audio from the relay for %d ms\n", silence_timeout_ms);
            return kExitRecordingFailed;
        }
    }
    return kExitOk;
}

} // namespace velmora::rec
