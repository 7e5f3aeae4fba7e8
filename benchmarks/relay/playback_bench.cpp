// SPDX-License-Identifier: MIT
// Cost of one 192-frame playback callback against its floor: the copy of
// 1536 bytes and one FUTEX_WAKE without waiters, which every callback does.
#include <aaudio_host/control.h>
#include <benchmark/benchmark.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "worker/client_worker.h"
#include "output/output_stream.h"
#include "clients/relay_client.h"
#include "ring/ring.h"

namespace {

constexpr int32_t FRAMES = 192;

// Sets up one client with its own ring and stream, then calls the playback callback directly from
// the benchmark loop. Set-up stays outside the loop, so opening the stream and creating the ring
// are not timed.
void BM_PlaybackCallback(benchmark::State& state) {
    aaudio_host::use_deterministic_engine();
    relay::hello_msg h{};
    h.magic = relay::HELLO_MAGIC;
    h.version = relay::PROTOCOL_VERSION;
    h.flags = relay::HELLO_FLAG_ADAPTIVE | relay::HELLO_FLAG_DECAY;
    relay::relay_client* c = relay::relay_client_new(-1);
    relay::derive_settings(c, h);
    if (relay::ring_create(relay::OUT_RING_FRAMES, 48000, &c->out_ring, &c->out_ring_fd) != 0) {
        state.SkipWithError("ring_create failed");
        return;
    }
    c->out_ring_capacity = relay::OUT_RING_FRAMES;
    if (relay::output_open(c, &c->stream) != AAUDIO_OK) {
        state.SkipWithError("output_open failed");
        return;
    }
    AAudioStream* stream = c->stream.load();
    // Interleaved stereo: 192 frames are 384 floats, or 1536 bytes, the size the floor copies.
    std::vector<float> device(FRAMES * 2);
    relay::ring_header* ring = c->out_ring;
    for (auto _ : state) {
        // The client keeps one callback's worth queued.
        ring->write_index.store(ring->read_index.load(std::memory_order_relaxed) + FRAMES, std::memory_order_release);
        relay::playback_callback(stream, c, device.data(), FRAMES);
        benchmark::DoNotOptimize(device.data());
    }
    relay::client_teardown(c);
    aaudio_host::reset();
}
BENCHMARK(BM_PlaybackCallback);

void BM_Floor_Copy1536AndFutexWake(benchmark::State& state) {
    std::vector<float> src(FRAMES * 2, 0.5f), dst(FRAMES * 2);
    // A futex word must be 32 bits wide and 4-byte aligned. Nobody waits on this one, so each wake
    // costs the system call and finds no thread to wake.
    alignas(4) static uint32_t word = 0;
    for (auto _ : state) {
        std::memcpy(dst.data(), src.data(), FRAMES * 8);
        benchmark::DoNotOptimize(dst.data());
        syscall(SYS_futex, &word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
}
BENCHMARK(BM_Floor_Copy1536AndFutexWake);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // Aggregates carry a suffix such as "_median" in their name, so the plain name keeps the
        // last single repetition.
        for (const Run& r : runs) ns_[r.benchmark_name()] = r.GetAdjustedCPUTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void print_ratio() const {
        auto cb = ns_.find("BM_PlaybackCallback");
        auto fl = ns_.find("BM_Floor_Copy1536AndFutexWake");
        // A command-line filter can leave out either benchmark; without both figures no ratio is
        // printed.
        if (cb == ns_.end() || fl == ns_.end() || fl->second <= 0) return;
        std::printf("\nplayback_callback (192 frames): %.1f ns\nfloor (1536-byte copy + FUTEX_WAKE): %.1f ns\n"
                    "ratio: %.2f\n",
                    cb->second, fl->second, cb->second / fl->second);
    }

private:
    std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The map is filled while the benchmarks run, so this has to follow them.
    reporter.print_ratio();
    benchmark::Shutdown();
    return 0;
}
