// SPDX-License-Identifier: MIT
// The latency `pactl list sinks` prints for module-velmora-sink, held
// against when the relay's device really presented the audio.
//
// pactl prints pa_sink_info.latency: the sink's answer to GET_LATENCY when
// the daemon handled PA_COMMAND_GET_SINK_INFO, the time from that moment
// until the frame the sink renders next is presented. The test makes that
// same request from a libpulse context of its own while the context's
// stream plays numbered frames, and brackets it between two timing queries
// of the stream: their read index is the frame the sink takes next. Where
// both brackets give the same index, no render came between, so the truth
// of the moment the daemon answered is when that frame was presented (the
// host engine's presentation log) less that moment, which lies between
// sending the request and its reply. pactl itself runs alongside; what it
// printed is judged by the truths its run can have had: the sink's next
// frame lay between those the stream's timing queries saw just before and
// just after the run.
#include <gtest/gtest.h>

#include <pulse/pulseaudio.h>

#include <cmath>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "guest_daemon.h"
#include "reported_latency_player.h"

using namespace guest_pa;

namespace {

constexpr double kBoundMs = 2.0;
constexpr int64_t kFrameBytes = 8;

// One answer of the sink, bracketed: `frame` was the next to render from
// before `sent_ns` until after `answered_ns`.
struct Bracket {
    int64_t sent_ns = 0, answered_ns = 0;
    int64_t frame = 0;
    double reported_ms = 0;
};

// A libpulse context with one playback stream of numbered frames on a
// threaded main loop; the queries run with the loop locked.
class NumberedPlayer {
public:
    NumberedPlayer(const std::string& server, const std::string& sink, int tlength_ms, bool adjust_latency)
        : sink_(sink) {
        loop_ = pa_threaded_mainloop_new();
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "sink-info-latency");
        pa_context_set_state_callback(ctx_, [](pa_context*, void* l) { signal(l); }, loop_);
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_start(loop_);
        if (pa_context_connect(ctx_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            error_ = "pa_context_connect failed";
        } else {
            while (pa_context_get_state(ctx_) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(pa_context_get_state(ctx_)))
                pa_threaded_mainloop_wait(loop_);
            if (pa_context_get_state(ctx_) != PA_CONTEXT_READY) error_ = "the context did not connect";
        }
        if (error_.empty()) connect_stream(tlength_ms, adjust_latency);
        pa_threaded_mainloop_unlock(loop_);
    }
    ~NumberedPlayer() {
        pa_threaded_mainloop_stop(loop_);
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(ctx_);
        pa_context_unref(ctx_);
        pa_threaded_mainloop_free(loop_);
    }
    const std::string& error() const { return error_; }

    // Frames the sink took from the stream so far; -1 on failure. Every
    // answer is kept in samples().
    int64_t read_frame() {
        FrameSample f;
        f.sent_ns = monotonic_ns();
        pa_operation* o = pa_stream_update_timing_info(stream_, [](pa_stream*, int, void* l) { signal(l); }, loop_);
        if (!wait(o)) return -1;
        f.answered_ns = monotonic_ns();
        const pa_timing_info* ti = pa_stream_get_timing_info(stream_);
        if (!ti || ti->read_index_corrupt) return -1;
        f.frame = ti->read_index / kFrameBytes;
        samples_.push_back(f);
        return f.frame;
    }
    // The stream's read index as the timing queries saw it, in time order.
    struct FrameSample {
        int64_t sent_ns = 0, answered_ns = 0, frame = 0;
    };
    const std::vector<FrameSample>& samples() const { return samples_; }

    // One bracketed answer of the sink; false when a render came between
    // (or a query failed).
    bool bracket(Bracket* b) {
        pa_threaded_mainloop_lock(loop_);
        const int64_t before = read_frame();
        SinkReply reply{loop_};
        b->sent_ns = monotonic_ns();
        pa_operation* o = pa_context_get_sink_info_by_name(ctx_, sink_.c_str(), on_sink_info, &reply);
        const bool answered = wait(o) && reply.latency_usec >= 0;
        b->answered_ns = reply.at_ns;
        const int64_t after = answered ? read_frame() : -1;
        pa_threaded_mainloop_unlock(loop_);
        b->frame = before;
        b->reported_ms = double(reply.latency_usec) / 1000.0;
        return answered && before > 0 && before == after;
    }

private:
    struct SinkReply {
        pa_threaded_mainloop* loop;
        int64_t latency_usec = -1;
        int64_t at_ns = 0;
    };
    static void signal(void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); }
    static void on_sink_info(pa_context*, const pa_sink_info* i, int eol, void* r) {
        auto* reply = static_cast<SinkReply*>(r);
        if (eol == 0 && i) {
            reply->at_ns = monotonic_ns();
            reply->latency_usec = int64_t(i->latency);
        }
        if (eol != 0) signal(reply->loop);
    }
    bool wait(pa_operation* o) {
        if (!o) return false;
        while (pa_operation_get_state(o) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
        const bool done = pa_operation_get_state(o) == PA_OPERATION_DONE;
        pa_operation_unref(o);
        return done;
    }

    void connect_stream(int tlength_ms, bool adjust_latency) {
        const pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, 48000, 2};
        stream_ = pa_stream_new(ctx_, "numbered frames", &ss, nullptr);
        pa_stream_set_state_callback(stream_, [](pa_stream*, void* l) { signal(l); }, loop_);
        pa_stream_set_write_callback(stream_, on_writable, this);
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(tlength_ms * 48 * kFrameBytes);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(-1);
        const auto flags = adjust_latency ? PA_STREAM_ADJUST_LATENCY : PA_STREAM_NOFLAGS;
        if (pa_stream_connect_playback(stream_, sink_.c_str(), &attr, flags, nullptr, nullptr) < 0) {
            error_ = "pa_stream_connect_playback failed";
            return;
        }
        while (pa_stream_get_state(stream_) != PA_STREAM_READY && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)))
            pa_threaded_mainloop_wait(loop_);
        if (pa_stream_get_state(stream_) != PA_STREAM_READY) error_ = "the stream did not connect";
    }
    // Called on the loop's thread: numbered frames, as many as asked (in
    // pieces: a buffer from begin_write may be smaller than the request,
    // and the callback comes again only with the next request).
    static void on_writable(pa_stream* s, size_t nbytes, void* self) {
        auto* p = static_cast<NumberedPlayer*>(self);
        while (nbytes >= size_t(kFrameBytes)) {
            void* data = nullptr;
            size_t n = nbytes;
            if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
            const size_t frames = std::min(n, nbytes) / kFrameBytes;
            if (frames == 0) return;
            float* f = static_cast<float*>(data);
            for (size_t i = 0; i < frames; ++i) counting_samples(p->written_ + int64_t(i), &f[2 * i], &f[2 * i + 1]);
            p->written_ += int64_t(frames);
            if (pa_stream_write(s, data, frames * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
            nbytes -= frames * kFrameBytes;
        }
    }

    std::string sink_;
    std::string error_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_stream* stream_ = nullptr;
    int64_t written_ = 0;  // the loop thread's
    std::vector<FrameSample> samples_;
};

struct PactlFigure {
    int64_t started_ns, ended_ns;
    double latency_ms;
};

// When each numbered frame was presented, from the stream that played them.
struct Presentation {
    std::vector<int64_t> wav_index;  // by frame number; -1: not played
    std::vector<PresentedBurst> rows;
    int64_t at(int64_t frame) const {
        if (frame < 0 || frame >= int64_t(wav_index.size()) || wav_index[size_t(frame)] < 0) return -1;
        return presented_at(rows, wav_index[size_t(frame)]);
    }
};

Presentation presentation_of_counting(const std::string& dir) {
    Presentation p;
    for (const CountedOutput& o : counted_outputs(dir)) {
        if (!o.counted()) continue;
        for (size_t i = 0; i < o.frames.size(); ++i) {
            const int64_t k = o.frames[i];
            if (k < 0) continue;
            if (k >= int64_t(p.wav_index.size())) p.wav_index.resize(size_t(k) + 1, -1);
            p.wav_index[size_t(k)] = int64_t(i);
        }
        p.rows = presentation_rows(o.wav.substr(0, o.wav.size() - 4) + ".presentation.csv");
    }
    return p;
}

// How far a figure lies above (> 0) or below (< 0) the truths [lo, hi],
// ms; 0 inside.
double beyond_ms(double figure, double lo, double hi) {
    return figure < lo ? figure - lo : figure > hi ? figure - hi : 0.0;
}

struct Case {
    const char* name;
    int tlength_ms;
    bool adjust_latency;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SinkInfoLatency : public ::testing::TestWithParam<Case> {};

TEST_P(SinkInfoLatency, PactlFigureWithinTwoMillisecondsOfThePresentation) {
    GuestDaemon g;
    std::string why;
    ASSERT_TRUE(g.start_relay(&why)) << why;
    ASSERT_TRUE(g.start_daemon(&why)) << why;
    NumberedPlayer player("unix:" + g.daemon().dir() + "/run/native", kSink, GetParam().tlength_ms,
                          GetParam().adjust_latency);
    ASSERT_TRUE(player.error().empty()) << player.error() << g.daemon().log();

    // Once the play runs: a few hundred brackets at uneven intervals, so
    // that they fall on every phase of the relay's callbacks and the sink's
    // refills; pactl runs over and over on a thread of its own meanwhile.
    ASSERT_TRUE(test_support::wait_until([&] { Bracket b; return player.bracket(&b) && b.frame > 48000; }, 30s, 20ms))
        << "the sink took no second of the stream";
    std::atomic<bool> sampling{true};
    std::vector<PactlFigure> pactl;
    std::thread pactl_runner([&] {
        while (sampling.load()) {
            const int64_t started = monotonic_ns();
            const std::vector<PactlLatency> figures = pactl_sink_latencies(g.daemon());
            const int64_t ended = monotonic_ns();
            for (const PactlLatency& f : figures) pactl.push_back({started, ended, f.latency_ms});
        }
    });
    std::vector<Bracket> brackets;
    std::minstd_rand random(12345);
    size_t tries = 0;
    const int64_t until = monotonic_ns() + 5'000'000'000;
    while (monotonic_ns() < until || brackets.size() < 60) {
        Bracket b;
        ++tries;
        if (player.bracket(&b)) brackets.push_back(b);
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 4000));
        if (tries > 20000) break;
    }
    sampling.store(false);
    pactl_runner.join();
    ASSERT_TRUE(g.daemon().stop()) << g.daemon().log();
    g.relay().stop();

    const Presentation shown = presentation_of_counting(g.relay().output_dir());
    ASSERT_FALSE(shown.rows.empty()) << "no presentation log of the numbered stream";
    // The moment of an answer is known only to its round trip, so a figure
    // is as far off as it lies outside the truths of that time.
    std::vector<double> off, signed_off, truth, from_middle;
    for (const Bracket& b : brackets) {
        const int64_t at = shown.at(b.frame);
        if (at < 0) continue;
        const double lo = double(at - b.answered_ns) / 1e6, hi = double(at - b.sent_ns) / 1e6;
        signed_off.push_back(beyond_ms(b.reported_ms, lo, hi));
        off.push_back(std::fabs(signed_off.back()));
        truth.push_back((lo + hi) / 2);
        from_middle.push_back(b.reported_ms - (lo + hi) / 2);
    }
    ASSERT_GE(off.size(), size_t{40}) << off.size() << " usable brackets of " << tries;
    const double median_off = latency::quantile(signed_off, 0.5);
    RecordProperty("brackets", int(off.size()));
    RecordProperty("median_true_ms", std::to_string(latency::quantile(truth, 0.5)));
    RecordProperty("median_reported_minus_true_ms", std::to_string(median_off));
    RecordProperty("median_reported_minus_round_trip_middle_ms", std::to_string(latency::quantile(from_middle, 0.5)));
    RecordProperty("p90_outside_ms", std::to_string(latency::quantile(off, 0.9)));
    EXPECT_LE(std::fabs(median_off), kBoundMs) << "median true " << latency::quantile(truth, 0.5) << " ms";
    // Right after a late callback the sink's idea of where the device is
    // between callbacks may be off for a moment; nine answers in ten are
    // within the bound all the same.
    EXPECT_LE(latency::quantile(off, 0.9), kBoundMs) << "median true " << latency::quantile(truth, 0.5) << " ms";

    // pactl's own figures: the stream's read index only grows (nothing
    // rewinds it in this play), so during a pactl run the sink's next frame
    // lay between the index seen just before the run and the one seen just
    // after it, and the truth between the earlier frame's presentation less
    // the run's end and the later one's less its start.
    const auto& seen = player.samples();
    size_t judged = 0, within = 0;
    for (const PactlFigure& p : pactl) {
        auto after = std::find_if(seen.begin(), seen.end(), [&](const auto& f) { return f.sent_ns > p.ended_ns; });
        if (after == seen.begin() || after == seen.end()) continue;
        auto before = after;
        while (before != seen.begin() && before->answered_ns >= p.started_ns) --before;
        if (before->answered_ns >= p.started_ns) continue;
        const int64_t first = shown.at(before->frame), last = shown.at(after->frame);
        if (first < 0 || last < 0) continue;
        ++judged;
        if (std::fabs(beyond_ms(p.latency_ms, double(first - p.ended_ns) / 1e6, double(last - p.started_ns) / 1e6)) <=
            kBoundMs)
            ++within;
    }
    RecordProperty("pactl_figures", int(pactl.size()));
    RecordProperty("pactl_judged", int(judged));
    ASSERT_FALSE(pactl.empty()) << "pactl printed no latency";
    ASSERT_GT(judged, size_t{10}) << "too few pactl runs between two timing queries";
    EXPECT_GE(within * 10, judged * 9) << within << " of " << judged << " pactl figures within " << kBoundMs << " ms";
}

INSTANTIATE_TEST_SUITE_P(Requests, SinkInfoLatency,
                         ::testing::Values(Case{"pacat_5ms", 5, true}, Case{"long_200ms", 200, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
