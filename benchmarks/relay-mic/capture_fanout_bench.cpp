// SPDX-License-Identifier: MIT
// Cost of one 192-frame capture callback fanned out to 1, 8 and 32 in rings,
// against a plain copy of the same bytes into as many buffers (the floor
// without conversion, ring bookkeeping and the one futex wake per ring).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "worker/client_worker.h"
#include "mic/mic.h"
#include "clients/relay_client.h"
#include "ring/ring.h"

namespace {

constexpr int32_t FRAMES = 192;

// Clients with an in ring on client_list, as mic_attach leaves them; the
// capture format set as an adoption would (48 kHz float stereo).
struct Listeners {
    explicit Listeners(int n) {
        relay::mic_state_reset_for_test();
        relay::mic_state.rate.store(48000);
        relay::mic_state.channels.store(2);
        relay::mic_state.format.store(AAUDIO_FORMAT_PCM_FLOAT);
        for (int i = 0; i < n; ++i) {
            relay::relay_client* c = relay::relay_client_new(-1);
            relay::ring_header* ring = nullptr;
            int fd = -1;
            if (relay::ring_create(9600, 48000, &ring, &fd) != 0) {
                ok = false;
                return;
            }
            c->in_ring_fd = fd;
            c->in_ring_capacity = 9600;
            c->in_ring.store(ring);
            relay::client_list_push(c);
            clients.push_back(c);
        }
    }
    ~Listeners() {
        for (relay::relay_client* c : clients) relay::client_teardown(c);
        relay::mic_state_reset_for_test();
    }
    // The clients keep up: every ring is empty again.
    void consume() {
        for (relay::relay_client* c : clients) {
            relay::ring_header* r = c->in_ring.load(std::memory_order_relaxed);
            r->read_index.store(r->write_index.load(std::memory_order_relaxed), std::memory_order_release);
        }
    }
    std::vector<relay::relay_client*> clients;
    bool ok = true;
};

void BM_CaptureCallback(benchmark::State& state) {
    Listeners rings(static_cast<int>(state.range(0)));
    if (!rings.ok) {
        state.SkipWithError("ring_create failed");
        return;
    }
    std::vector<float> block(FRAMES * 2);
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<float>(i % 97) / 97.0f - 0.5f;
    // No stream is current: the callback takes any caller.
    for (auto _ : state) {
        relay::capture_callback(nullptr, nullptr, block.data(), FRAMES);
        rings.consume();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * FRAMES * 8);
}
BENCHMARK(BM_CaptureCallback)->Arg(1)->Arg(8)->Arg(32);

void BM_PlainCopy(benchmark::State& state) {
    const auto n = static_cast<size_t>(state.range(0));
    std::vector<float> block(FRAMES * 2, 0.25f);
    std::vector<std::vector<float>> dst(n, std::vector<float>(FRAMES * 2));
    for (auto _ : state) {
        for (auto& d : dst) {
            std::memcpy(d.data(), block.data(), FRAMES * 8);
            benchmark::DoNotOptimize(d.data());
        }
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0) * FRAMES * 8);
}
BENCHMARK(BM_PlainCopy)->Arg(1)->Arg(8)->Arg(32);

}  // namespace
