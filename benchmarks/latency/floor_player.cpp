// SPDX-License-Identifier: MIT
#include "floor_player.h"

#include "bench_stream.h"

#include <aaudio/AAudio.h>
#include <aaudio_host/control.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace latency {
namespace {

// A private single-producer single-consumer ring of stereo frames between
// the writer thread and the data callback, with free-running indices.
struct FloorRing {
    // Dividing 2^32 evenly keeps `index % kCapacity` continuous when the free-running 32-bit
    // indices wrap. The ring only holds what play_floor() queues, at most one burst, so a burst
    // must not exceed this.
    static constexpr uint32_t kCapacity = 4096;  // frames
    std::vector<float> frames = std::vector<float>(2 * kCapacity);
    std::atomic<uint32_t> write_index{0};  // writer's
    std::atomic<uint32_t> read_index{0};   // callback's
    // The writer sleeps on this rather than on read_index, because a callback that finds the ring
    // empty leaves read_index unchanged but still has to wake it.
    std::atomic<uint32_t> wake_seq{0};     // bumped by every callback
    std::atomic<uint32_t> short_callbacks{0};
    int32_t burst = 192;
};

// Never waits for the writer: it takes what is queued, up to n frames, and fills the rest with
// silence.
aaudio_data_callback_result_t on_data(AAudioStream*, void* user, void* audio, int32_t n) {
    auto* r = static_cast<FloorRing*>(user);
    auto* out = static_cast<float*>(audio);
    uint32_t rd = r->read_index.load(std::memory_order_relaxed);
    uint32_t wr = r->write_index.load(std::memory_order_acquire);
    // Unsigned subtraction gives the fill even after write_index has wrapped past zero.
    uint32_t take = std::min<uint32_t>(wr - rd, uint32_t(n));
    for (uint32_t k = 0; k < take; ++k) {
        uint32_t s = (rd + k) % FloorRing::kCapacity;
        out[2 * k] = r->frames[2 * s];
        out[2 * k + 1] = r->frames[2 * s + 1];
    }
    // 8 bytes are one stereo float frame: with n = 192 and take = 150, the last 42 frames (336
    // bytes) are cleared.
    std::memset(out + 2 * take, 0, size_t(uint32_t(n) - take) * 8);
    // Stored after the copy, since this hands the slots back to the writer for overwriting.
    r->read_index.store(rd + take, std::memory_order_release);
    if (take < uint32_t(n)) r->short_callbacks.fetch_add(1, std::memory_order_relaxed);
    // Bumped after read_index, so a writer that sees the new count also sees the space freed.
    r->wake_seq.fetch_add(1, std::memory_order_release);
    r->wake_seq.notify_all();
    return AAUDIO_CALLBACK_RESULT_CONTINUE;
}

}  // namespace

PlayResult play_floor(const std::string& output_dir, const ImpulseTrain& train, int buffer_bursts,
                      int* stream_id, long long* xruns) {
    PlayResult res;
    // -1 stays for an impulse that is never written, which keeps it out of the latencies.
    res.write_ns.assign(train.impulse_frames().size(), -1);
    FloorRing ring;

    // Set only around the open, so that nothing this process starts later inherits them.
    setenv("AAUDIO_HOST_OUTPUT_DIR", output_dir.c_str(), 1);
    setenv("AAUDIO_HOST_PRESENTATION_LOG", "1", 1);
    AAudioStream* s = nullptr;
    aaudio_result_t rc = bench::open_bench_output(on_data, &ring, &s);
    unsetenv("AAUDIO_HOST_OUTPUT_DIR");
    unsetenv("AAUDIO_HOST_PRESENTATION_LOG");
    if (rc != AAUDIO_OK || !s) {
        res.error = std::string("AAudio open: ") + AAudio_convertResultToText(rc);
        return res;
    }
    ring.burst = AAudioStream_getFramesPerBurst(s);
    AAudioStream_setBufferSizeInFrames(s, ring.burst * buffer_bursts);
    *stream_id = aaudio_host::stream_id(s);
    res.ack.frames_per_burst = ring.burst;
    // Read back because the size set above is a request the stream may adjust.
    res.ack.buffer_frames = AAudioStream_getBufferSizeInFrames(s);
    AAudioStream_requestStart(s);

    const uint32_t goal = uint32_t(ring.burst);
    const auto& imp = train.impulse_frames();
    std::vector<float> chunk(size_t(goal) * 2);
    int64_t start = mono_ns();
    bool sampled = false;
    // Baselines taken once the first second is over and subtracted at the end, leaving start-up
    // out of the counts.
    uint32_t short_1s = 0;
    int32_t xruns_1s = 0;
    for (int64_t pos = 0; pos < train.total_frames();) {
        if (!sampled && mono_ns() >= start + 1'000'000'000) {
            short_1s = ring.short_callbacks.load(std::memory_order_relaxed);
            xruns_1s = AAudioStream_getXRunCount(s);
            sampled = true;
        }
        // Read before the fill is checked: a callback that runs in between changes the count, so
        // the wait below returns at once instead of missing its wake-up.
        uint32_t seq = ring.wake_seq.load(std::memory_order_acquire);
        uint32_t wr = ring.write_index.load(std::memory_order_relaxed);
        uint32_t fill = wr - ring.read_index.load(std::memory_order_acquire);
        if (fill >= goal) {
            ring.wake_seq.wait(seq, std::memory_order_acquire);
            continue;
        }
        // Tops the ring up to one burst: with a goal of 192 and 64 still queued, 128 frames are
        // written. The end of the train may make it shorter.
        uint32_t n = uint32_t(std::min<int64_t>(goal - fill, train.total_frames() - pos));
        train.render(pos, int32_t(n), chunk.data());
        for (uint32_t k = 0; k < n; ++k) {
            uint32_t slot = (wr + k) % FloorRing::kCapacity;
            ring.frames[2 * slot] = chunk[2 * k];
            ring.frames[2 * slot + 1] = chunk[2 * k + 1];
        }
        ring.write_index.store(wr + n, std::memory_order_release);
        int64_t t = mono_ns();
        // Impulses in [pos, pos + n) share this chunk's time: for pos 48000 and n 192, one at
        // 48191 is stamped now, one at 48192 with the next chunk.
        for (auto it = std::lower_bound(imp.begin(), imp.end(), pos); it != imp.end() && *it < pos + n; ++it)
            res.write_ns[size_t(it - imp.begin())] = t;
        pos += n;
    }
    // Drain, then let the device play its buffer.
    while (ring.write_index.load() != ring.read_index.load()) {
        uint32_t seq = ring.wake_seq.load(std::memory_order_acquire);
        if (ring.write_index.load() == ring.read_index.load()) break;
        ring.wake_seq.wait(seq, std::memory_order_acquire);
    }
    res.seconds = double(mono_ns() - start) / 1e9;
    res.underruns_after_1s = ring.short_callbacks.load() - short_1s;
    *xruns = AAudioStream_getXRunCount(s) - xruns_1s;
    // Callbacks find the ring empty during this sleep, but the short count has already been read.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The callback holds a pointer to the local ring, so the stream has to be stopped and closed
    // before returning.
    AAudioStream_requestStop(s);
    AAudioStream_close(s);  // the WAV and its presentation log are complete
    return res;
}

}  // namespace latency
