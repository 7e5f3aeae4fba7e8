// SPDX-License-Identifier: MIT
// A player that ends through exit() with its output stream still open, as a
// daemon does that does not wait for its clients at exit.
//
// usage: exit_with_open_stream DIR CALLS
// Plays through a 48 kHz stereo float stream (AAUDIO_HOST_OUTPUT_DIR=DIR,
// with the presentation log) whose callback k writes k into every left
// sample, until CALLS callbacks ran; writes "<callbacks run> <stream id>" to
// DIR/calls, then calls exit(0). Exit 2: usage, 3: no stream, 4: the
// callbacks did not come.
#include "numbered_bursts.h"

#include <aaudio/AAudio.h>
#include <aaudio_host/control.h>

#include <time.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::atomic<int> g_calls{0};

aaudio_data_callback_result_t numbered(AAudioStream*, void*, void* data, int32_t n) {
    aaudio_test::write_burst_number(data, n, g_calls.load());
    g_calls.fetch_add(1);
    return AAUDIO_CALLBACK_RESULT_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || std::atoi(argv[2]) < 1) {
        std::fprintf(stderr, "usage: exit_with_open_stream DIR CALLS\n");
        return 2;
    }
    const std::string dir = argv[1];
    const int calls = std::atoi(argv[2]);
    setenv("AAUDIO_HOST_OUTPUT_DIR", dir.c_str(), 1);
    setenv("AAUDIO_HOST_PRESENTATION_LOG", "1", 1);
    AAudioStreamBuilder* b = nullptr;
    AAudioStream* stream = nullptr;
    if (AAudio_createStreamBuilder(&b) != AAUDIO_OK) return 3;
    AAudioStreamBuilder_setSampleRate(b, 48000);
    AAudioStreamBuilder_setChannelCount(b, 2);
    AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_FLOAT);
    AAudioStreamBuilder_setPerformanceMode(b, AAUDIO_PERFORMANCE_MODE_LOW_LATENCY);  // 4 ms bursts
    AAudioStreamBuilder_setDataCallback(b, numbered, nullptr);
    const aaudio_result_t r = AAudioStreamBuilder_openStream(b, &stream);
    AAudioStreamBuilder_delete(b);
    if (r != AAUDIO_OK || AAudioStream_requestStart(stream) != AAUDIO_OK) return 3;
    // Callbacks come every 4 ms; 60 s is room for a slow emulator.
    for (int waited_ms = 0; g_calls.load() < calls; ++waited_ms) {
        if (waited_ms > 60000) return 4;
        const timespec ms{0, 1000000};
        nanosleep(&ms, nullptr);
    }
    std::ofstream(dir + "/calls") << g_calls.load() << " " << aaudio_host::stream_id(stream) << "\n";
    std::exit(0);
}
