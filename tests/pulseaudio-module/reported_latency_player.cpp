// SPDX-License-Identifier: MIT
#include "reported_latency_player.h"

#include "mono_clock.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <thread>

namespace latency {

namespace {

// Writes the train chunk by chunk and asks for the latency after each chunk that held an impulse.
// It may change the calling thread's scheduling and does not restore it, so
// play_reporting_latency() gives it a thread of its own. On a failure res.error is set and the
// figures gathered so far are kept.
ReportedPlay play(const PulsePlayConfig& config, const ImpulseTrain& train,
                  const std::function<void(int64_t)>& between_writes) {
    ReportedPlay res;
    const auto& imp = train.impulse_frames();
    // An entry still at -1 was never asked about, and latency_samples() passes over it.
    res.asked_ns.assign(imp.size(), -1);
    res.ask_span_ns.assign(imp.size(), 0);
    res.reported_usec.assign(imp.size(), -1);
    res.frames_after.assign(imp.size(), 0);

    const size_t sample_bytes = config.float_samples ? 4 : 2;
    const size_t frame_bytes = 2 * sample_bytes;
    pa_sample_spec ss{config.float_samples ? PA_SAMPLE_FLOAT32LE : PA_SAMPLE_S16LE, uint32_t(kRate), 2};
    pa_buffer_attr attr;
    attr.maxlength = uint32_t(-1);
    // 48 frames per millisecond: 20 ms of float stereo is 20 * 48 * 8 = 7680 bytes.
    attr.tlength = uint32_t(config.tlength_ms) * 48 * uint32_t(frame_bytes);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = uint32_t(-1);
    // libpulse's thread inherits this thread's scheduling. A refusal (no
    // right to raise it) leaves it as it was.
    if (config.high_priority) {
        sched_param sp{};
        sp.sched_priority = 10;
        // On Linux a thread id given to setpriority() changes the nice value of that thread alone.
        if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &sp) != 0)
            (void) setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), -10);
    }
    int err = 0;
    pa_simple* s = pa_simple_new(config.server.c_str(), "latency-probe", PA_STREAM_PLAYBACK, config.sink.c_str(),
                                 "impulses", &ss, nullptr, &attr, &err);
    if (!s) {
        res.error = std::string("pa_simple_new: ") + pa_strerror(err);
        return res;
    }
    const int32_t chunk = config.chunk_frames;
    std::vector<float> f(2 * size_t(chunk));
    std::vector<int16_t> i16(2 * size_t(chunk));
    int64_t start = mono_ns();
    for (int64_t pos = 0; pos < train.total_frames(); pos += chunk) {
        // The last chunk is shorter when the train is not a multiple of chunk_frames.
        int32_t n = static_cast<int32_t>(std::min<int64_t>(chunk, train.total_frames() - pos));
        train.render(pos, n, f.data());
        const void* data = f.data();
        if (!config.float_samples) {
            // The train's values are multiples of 1/1024 (code) or 0.9: both
            // survive 16 bits well enough to be found and decoded again.
            for (int32_t k = 0; k < 2 * n; ++k) i16[size_t(k)] = int16_t(f[size_t(k)] * 32768.0f);
            data = i16.data();
        }
        if (pa_simple_write(s, data, size_t(n) * frame_bytes, &err) < 0) {
            res.error = std::string("pa_simple_write: ") + pa_strerror(err);
            break;
        }
        // First impulse at or after this chunk's start; the search needs impulse_frames() in
        // ascending order. Chunks without an impulse skip the latency call.
        auto it = std::lower_bound(imp.begin(), imp.end(), pos);
        if (it != imp.end() && *it < pos + n) {
            const int64_t before = mono_ns();
            pa_usec_t l = pa_simple_get_latency(s, &err);
            const int64_t after = mono_ns();
            // The figure belongs to some moment within the call, so the midpoint is off by at most
            // half the span: a call from 1000 to 1400 ns is booked at 1200.
            const int64_t asked = before + (after - before) / 2;
            if (l == pa_usec_t(-1)) {
                res.error = std::string("pa_simple_get_latency: ") + pa_strerror(err);
                break;
            }
            // Impulses sharing a chunk share one answer and differ only in frames_after. For a
            // write of frames 192 to 383, an impulse at 200 gets 384 - 200 = 184.
            for (; it != imp.end() && *it < pos + n; ++it) {
                size_t k = size_t(it - imp.begin());
                res.asked_ns[k] = asked;
                res.ask_span_ns[k] = after - before;
                res.reported_usec[k] = int64_t(l);
                res.frames_after[k] = int32_t(pos + n - *it);
            }
        }
        if (between_writes) between_writes(pos + n);
    }
    // Draining waits for the buffered tail to play, so that the last impulses are heard too; after
    // an error it is skipped to keep the first message. The time taken below includes the drain.
    if (res.error.empty() && pa_simple_drain(s, &err) < 0) res.error = std::string("pa_simple_drain: ") + pa_strerror(err);
    res.seconds = double(mono_ns() - start) / 1e9;
    pa_simple_free(s);
    return res;
}

}  // namespace

ReportedPlay play_reporting_latency(const PulsePlayConfig& config, const ImpulseTrain& train,
                                    const std::function<void(int64_t)>& between_writes) {
    // On a thread of its own, so that a raised priority ends with the play.
    ReportedPlay res;
    std::thread t([&] { res = play(config, train, between_writes); });
    // The thread writes to res and uses the arguments by reference, so it must end before this
    // function returns.
    t.join();
    return res;
}

std::vector<LatencySample> latency_samples(const ReportedPlay& play, const std::map<int, int64_t>& presented,
                                           size_t* missing, size_t* unclear) {
    std::vector<LatencySample> out;
    *missing = 0;
    if (unclear) *unclear = 0;
    for (size_t k = 0; k < play.asked_ns.size(); ++k) {
        // Never asked about, so counted neither as missing nor as unclear.
        if (play.asked_ns[k] < 0) continue;
        auto it = presented.find(int(k));
        // Checked before the span, so an impulse that is both unpresented and slow to ask about
        // counts only as missing.
        if (it == presented.end()) {
            ++*missing;
            continue;
        }
        if (play.ask_span_ns[k] > kLongestClearAskNs) {
            if (unclear) ++*unclear;
            continue;
        }
        LatencySample s;
        s.impulse = int(k);
        s.asked_ns = play.asked_ns[k];
        double after_ms = double(play.frames_after[k]) * 1000.0 / kRate;
        // An impulse presented 30 ms after the asking, with 96 frames written behind it, gives 30
        // + 2 = 32 ms at 48000 Hz: the wait of a frame written right after that chunk.
        s.true_ms = double(it->second - play.asked_ns[k]) / 1e6 + after_ms;
        s.reported_ms = double(play.reported_usec[k]) / 1000.0;
        out.push_back(s);
    }
    return out;
}

// Takes its own copy, so sorting leaves the caller's order alone.
double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // Adding 0.5 rounds to the nearest index: with five values, q = 0.95 gives 4.3 and picks index
    // 4, the largest. The min() below keeps a q slightly above 1 within the array.
    size_t i = static_cast<size_t>(q * double(values.size() - 1) + 0.5);
    return values[std::min(i, values.size() - 1)];
}

}  // namespace latency
