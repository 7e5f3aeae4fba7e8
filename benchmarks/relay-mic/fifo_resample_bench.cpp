// SPDX-License-Identifier: MIT
// The FIFO resampling step per output sample, at a 48000 Hz capture rate (one
// sample a frame) and at 44100 Hz (interpolated, about 209 samples from 192
// frames). One futex wake per block is part of the step.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "mic/fifo_resampler.h"

namespace {

constexpr uint32_t FRAMES = 192;

void BM_FifoResampleStep(benchmark::State& state) {
    const auto rate = static_cast<int32_t>(state.range(0));
    std::vector<int16_t> buffer(relay::FIFO_BUFFER_SAMPLES);
    relay::fifo_feeder f;
    f.buffer = buffer.data();
    f.mic_held.store(1);
    std::vector<float> block(FRAMES * 2);
    for (uint32_t i = 0; i < FRAMES; ++i) {
        block[i * 2] = static_cast<float>(0.8 * std::sin(i * 0.13));
        block[i * 2 + 1] = static_cast<float>(0.6 * std::cos(i * 0.07));
    }
    const relay::capture_format format{rate, 2, AAUDIO_FORMAT_PCM_FLOAT};
    uint64_t samples = 0;
    for (auto _ : state) {
        const uint32_t before = f.write_pos.load(std::memory_order_relaxed);
        relay::fifo_resample_step(&f, block.data(), FRAMES, format);
        const uint32_t after = f.write_pos.load(std::memory_order_relaxed);
        samples += after - before;
        f.read_pos.store(after, std::memory_order_release);  // the feeder keeps up
    }
    // Seconds per output sample, printed with an SI prefix (n = nanoseconds).
    state.counters["time_per_sample"] =
        benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(static_cast<int64_t>(samples));
}
BENCHMARK(BM_FifoResampleStep)->Arg(48000)->Arg(44100);

}  // namespace
