// SPDX-License-Identifier: MIT
#include "pulse_player.h"

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <chrono>
#include <thread>

namespace latency {

// Plays the train from the calling thread over one blocking playback stream. Each turn renders up
// to 192 frames, writes them and gives the impulses inside that chunk the time the write returned.
// After the last write, or a failed one, the stream is drained and freed; a failed write leaves
// its own impulses and the later ones at -1.
PlayResult play_through_pulse(const std::string& server, const std::string& sink, int tlength_ms,
                              const ImpulseTrain& train) {
    PlayResult res;
    res.write_ns.assign(train.impulse_frames().size(), -1);
    constexpr int32_t kChunk = 192;  // one device burst per write, as the relay client writes
    pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, uint32_t(kRate), 2};
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    // In bytes, at 48 frames per ms and 8 bytes per stereo float frame: 20 ms gives 7680. The 48
    // has to agree with kRate.
    attr.tlength = uint32_t(tlength_ms) * 48 * 8;
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(kChunk) * 8;
    attr.fragsize = uint32_t(-1);
    int err = 0;
    // tlength 0: no buffer attributes at all, as paplay and most programs ask.
    pa_simple* s = pa_simple_new(server.c_str(), "latency-bench", PA_STREAM_PLAYBACK, sink.c_str(),
                                 "impulses", &ss, nullptr, tlength_ms > 0 ? &attr : nullptr, &err);
    if (!s) {
        res.error = std::string("pa_simple_new: ") + pa_strerror(err);
        return res;
    }
    float chunk[2 * kChunk];
    const auto& imp = train.impulse_frames();
    int64_t start = mono_ns();
    res.start_ns = start;
    for (int64_t pos = 0; pos < train.total_frames(); pos += kChunk) {
        int32_t n = static_cast<int32_t>(std::min<int64_t>(kChunk, train.total_frames() - pos));
        train.render(pos, n, chunk);
        if (pa_simple_write(s, chunk, size_t(n) * 8, &err) < 0) {
            res.error = std::string("pa_simple_write: ") + pa_strerror(err);
            break;
        }
        int64_t t = mono_ns();
        // The search needs the impulse frames in ascending order. With pos 384 and n 192, an
        // impulse at 400 is stamped now and one at 576 with the next chunk.
        for (auto it = std::lower_bound(imp.begin(), imp.end(), pos); it != imp.end() && *it < pos + n; ++it)
            res.write_ns[size_t(it - imp.begin())] = t;
    }
    pa_simple_drain(s, &err);
    res.seconds = double(mono_ns() - start) / 1e9;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pa_simple_free(s);
    return res;
}

}  // namespace latency
