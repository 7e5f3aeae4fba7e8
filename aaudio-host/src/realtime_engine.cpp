// SPDX-License-Identifier: MIT
#include "realtime_engine.h"

#include "callback_priority.h"
#include "capture_source.h"
#include "device_timeline.h"
#include "stream_lifecycle.h"
#include "wav_sink.h"

#include <pthread.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

// Output model: the device holds a buffer of the stream's current buffer size
// and drains it at the sample rate. level = frames delivered - device position.
// The callback is called, one burst at a time, while a whole burst fits
// (buffer size - level >= burst), which also primes the buffer at start. When
// the device would find the buffer empty (position ahead of what was
// delivered) because callbacks came late, that is one xrun, and the device
// position is moved back to what was delivered: the frames it missed are
// silence on the device and are not written anywhere.
//
// Input model: the device produces frames at the sample rate; every time a
// whole burst is there it goes to one callback. When more than the capacity
// piled up (callbacks came late), that is one xrun and the oldest frames are
// dropped.
//
// A stall (test control) suspends the callbacks; afterwards the timeline
// starts again as after a start, so the stall itself is no xrun.
//
// Timestamps (AAudioStream_getTimestamp) come from the same timeline as the
// presentation log: an output stream publishes the frame the device is
// playing and the time the timeline gives for it, from the moment its first
// burst after a start (or a stall) is playing; before that there is none, as
// on the platform. An input stream publishes the frame it is capturing.

namespace aaudio_host::detail {
namespace {

// Wake at least this often to see state changes, or once a burst when bursts
// are longer: a stream on the mixer path (20 ms bursts) then wakes once per
// burst, as on the device, and sees a stop or a new buffer size within one.
constexpr int64_t kMaxSleepNs = 10'000'000;

int64_t longest_sleep_ns(const Stream* s) {
    int64_t burst_ns = int64_t(s->callback_frames()) * 1'000'000'000 / std::max(s->sample_rate, 1);
    return std::max(kMaxSleepNs, burst_ns);
}
// A thread at SCHED_FIFO whose callbacks take longer than the bursts they fill
// would call back to back for ever and keep every lower thread off its CPU:
// after this long without a sleep it sleeps kBusyPauseNs (the device runs dry,
// an xrun, as late callbacks cause anyway).
constexpr int64_t kMaxBusyNs = 50'000'000;
constexpr int64_t kBusyPauseNs = 2'000'000;

void sleep_until(int64_t t_ns) {
    timespec ts{static_cast<time_t>(t_ns / 1'000'000'000), static_cast<long>(t_ns % 1'000'000'000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

enum class Outcome { go_on, stopped, exit };

class Runner {
public:
    explicit Runner(Stream* s)
        : s_(s),
          tl_(s->sample_rate),
          scratch_frames_(static_cast<int32_t>(s->scratch.size() / s->frame_bytes)),
          self_(std::this_thread::get_id()),
          fifo_(raise_callback_thread_priority()),
          max_sleep_ns_(longest_sleep_ns(s)) {}

    void run() {
        for (;;) {
            {
                std::unique_lock<std::mutex> lk(s_->run_mu);
                s_->run_cv.wait(lk, [&] {
                    auto st = s_->state.load();
                    return st == AAUDIO_STREAM_STATE_STARTED || is_closing_or_closed(st);
                });
                if (is_closing_or_closed(s_->state.load())) return;
            }
            int64_t now = now_ns();
            uint64_t gen = s_->start_gen.load();
            if (gen != gen_) {
                gen_ = gen;
                tl_.restart(now, delivered_);
                starting_ = true;
                withdraw_timestamp();
            }
            int64_t stall_until = s_->stall_until_ns.load();
            if (now < stall_until) {
                wait_out_stall(stall_until);
                tl_.restart(now_ns(), delivered_);
                starting_ = true;
                withdraw_timestamp();
                continue;
            }
            int64_t wake = now + max_sleep_ns_;
            cycle_start_ = now;
            Outcome o = s_->is_output() ? output_cycle(&wake) : input_cycle(&wake);
            if (o == Outcome::exit) return;
            if (o == Outcome::stopped) continue;
            sleep_until(std::min(wake, now_ns() + max_sleep_ns_));
        }
    }

private:
    bool still_running() const {
        return s_->state.load() == AAUDIO_STREAM_STATE_STARTED && s_->start_gen.load() == gen_ &&
               s_->stall_until_ns.load() <= now_ns();
    }

    void wait_out_stall(int64_t until) {
        std::unique_lock<std::mutex> lk(s_->run_mu);
        s_->run_cv.wait_until(
            lk, std::chrono::steady_clock::time_point(std::chrono::nanoseconds(until)), [&] {
                return s_->state.load() != AAUDIO_STREAM_STATE_STARTED ||
                       s_->start_gen.load() != gen_ || s_->stall_until_ns.load() != until;
            });
    }

    // At SCHED_FIFO only: at normal priority the scheduler shares the CPU.
    bool busy_too_long(int64_t now, int64_t* wake) const {
        if (!fifo_ || now - cycle_start_ < kMaxBusyNs) return false;
        *wake = now + kBusyPauseNs;
        return true;
    }

    int32_t frames_per_callback() const { return std::min(s_->callback_frames(), scratch_frames_); }

    // One data callback of n frames.
    Outcome callback(int32_t n) {
        void* buf = s_->scratch.data();
        if (s_->is_output())
            std::memset(buf, 0, static_cast<size_t>(n) * s_->frame_bytes);
        else
            s_->capture->fill(buf, n);
        int64_t entered = now_ns();
        s_->callback_thread.store(self_);
        aaudio_data_callback_result_t r = s_->req.data_cb(s_, s_->req.data_user, buf, n);
        s_->callback_thread.store(std::thread::id());
        if (s_->closed_from_callback.load()) {
            release_stream_resources(s_);
            return Outcome::exit;
        }
        int64_t returned = now_ns();
        if (s_->is_output() && starting_) {
            // The first burst after a start (or a stall) starts playing now.
            starting_ = false;
            tl_.restart(returned, delivered_);
        }
        if (s_->is_output() && s_->wav) {
            s_->wav->push(buf, s_->format, n);
            s_->wav->push_presentation({delivered_, n, entered, presentation_time(delivered_, returned)});
        }
        delivered_ += n;
        s_->callbacks.fetch_add(1);
        if (r == AAUDIO_CALLBACK_RESULT_STOP) {
            stop_after_callback(s_, gen_);
            return Outcome::stopped;
        }
        return Outcome::go_on;
    }

    // When the device reaches the first frame of the burst a callback just
    // produced: the timeline's time for that frame, or, when the device ran
    // dry while the callback ran, the moment it returned (the burst cannot
    // play before it exists). Frames already in the buffer are never moved by
    // a later xrun, which only happens once all of them were played. After a
    // dry spell the timeline resynchronises as described at the top, so the
    // next burst may follow this one by less than a burst.
    int64_t presentation_time(int64_t first_frame, int64_t returned) const {
        return std::max(tl_.time_of(first_frame), returned);
    }

    void publish(int64_t device_pos, int64_t now) {
        if (s_->is_output()) {
            s_->frames_written.store(delivered_);
            s_->frames_read.store(device_pos);
            // Nothing is playing yet while the first burst is awaited.
            if (!starting_)
                s_->timestamp.publish({AAUDIO_OK, gen_, device_pos, tl_.time_of(device_pos)});
        } else {
            s_->frames_written.store(device_pos);
            s_->frames_read.store(delivered_);
            s_->timestamp.publish({AAUDIO_OK, gen_, device_pos, now});
        }
    }

    // The timeline starts again: what was published belongs to the old one.
    void withdraw_timestamp() {
        s_->timestamp.publish({AAUDIO_ERROR_INVALID_STATE, gen_, 0, 0});
    }

    Outcome output_cycle(int64_t* wake) {
        int64_t now = now_ns();
        // Like a real device after a start (or a stall), the device begins to
        // play when the first burst is in its buffer: the time this thread
        // takes to get to its first callback is no xrun.
        if (starting_) tl_.restart(now, delivered_);
        int64_t played = tl_.position(now);
        for (;;) {
            if (played > delivered_) {  // the device ran dry before we refilled it
                s_->xruns.fetch_add(1);
                tl_.shift(delivered_ - played);
                played = delivered_;
            }
            publish(played, now);
            if (!still_running()) return Outcome::go_on;
            int32_t n = frames_per_callback();
            int64_t buffer = std::max(s_->buffer_size.load(), n);
            if (buffer - (delivered_ - played) < n) {
                *wake = tl_.time_of(delivered_ - buffer + n);
                return Outcome::go_on;
            }
            Outcome o = callback(n);
            if (o != Outcome::go_on) return o;
            now = now_ns();
            if (busy_too_long(now, wake)) return Outcome::go_on;
            played = tl_.position(now);
        }
    }

    Outcome input_cycle(int64_t* wake) {
        int64_t now = now_ns();
        int64_t captured = tl_.position(now);
        for (;;) {
            int32_t n = frames_per_callback();
            int64_t limit = std::max(s_->effective_capacity(), n);
            if (captured - delivered_ > limit) {  // overrun: drop the oldest frames
                s_->xruns.fetch_add(1);
                tl_.shift(delivered_ + n - captured);
                captured = delivered_ + n;
            }
            publish(captured, now);
            if (!still_running()) return Outcome::go_on;
            if (captured - delivered_ < n) {
                *wake = tl_.time_of(delivered_ + n);
                return Outcome::go_on;
            }
            Outcome o = callback(n);
            if (o != Outcome::go_on) return o;
            now = now_ns();
            if (busy_too_long(now, wake)) return Outcome::go_on;
            captured = tl_.position(now);
        }
    }

    Stream* s_;
    DeviceTimeline tl_;
    int32_t scratch_frames_;
    std::thread::id self_;
    bool fifo_;                // this thread runs at SCHED_FIFO
    int64_t max_sleep_ns_;     // longest sleep between two looks at the stream
    int64_t cycle_start_ = 0;  // when the thread last woke to make callbacks
    bool starting_ = false;  // output: no burst delivered since the last start or stall
    int64_t delivered_ = 0;  // frames handed to / taken from callbacks since open
    uint64_t gen_ = 0;       // start generation the timeline belongs to
};

}  // namespace

void run_realtime_stream(Stream* s) {
    // Named so that per-thread CPU figures (/proc/<pid>/task/*/comm) tell the
    // engine's callback threads from the threads of the program they serve.
    char name[16];
    std::snprintf(name, sizeof name, "aaudio-%s-%d", s->is_output() ? "out" : "in", s->id);
    pthread_setname_np(pthread_self(), name);
    // Nothing on the way allocates or throws; should that change, the stream
    // goes quiet with a line on stderr instead of ending the process. Close
    // still joins this thread as usual.
    try {
        Runner(s).run();
    } catch (...) {
        std::fprintf(stderr, "aaudio-host: stream %d: callback thread stopped by an exception\n", s->id);
    }
}

}  // namespace aaudio_host::detail
