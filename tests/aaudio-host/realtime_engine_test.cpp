// SPDX-License-Identifier: MIT
// The real-time engine: pacing, the device buffer model's xruns, stalls, and
// the threading promises of stop, close and the error callback.
#include "stream_helpers.h"

#include <aaudio/AAudio.h>
#include <aaudio_host/control.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <chrono>
#include <thread>

using aaudio_test::open_stream;
using aaudio_test::OpenResult;
using aaudio_test::mono_ns;
using aaudio_test::wait_until;
using std::chrono::milliseconds;

namespace {

// Counts callbacks and keeps their times; one callback may sleep once.
struct Recorder {
    // Calls past this index are still counted but leave no time. At 4 ms a burst the array covers
    // about 16 s, far more than the tests here read.
    static constexpr int kMaxTimes = 4096;
    std::atomic<int> calls{0};
    // Zero marks a slot that no callback has reached yet. The slots are atomic because the
    // stream's callback thread writes them while the test may be reading.
    std::atomic<int64_t> times[kMaxTimes] = {};
    // Call indices start at 0, so -1 matches none of them and the recorder does not sleep until a
    // test sets this.
    std::atomic<int> sleep_at{-1};       // index of the call that sleeps
    std::atomic<int> sleep_ms{0};
    std::atomic<bool> slept{false};
    // Holds the count read by the previous callback, so the next one can tell whether the stream's
    // xrun count ever decreased.
    std::atomic<int32_t> xruns_seen{0};  // from inside the callback
    std::atomic<bool> xruns_went_down{false};
    std::atomic<int> not_a_burst{0};     // callbacks whose frame count was not the stream's burst

    // Runs on the stream's callback thread. The call's index is taken at entry but published only
    // at exit, so during a sleep `calls` still excludes the call in progress.
    static aaudio_data_callback_result_t cb(AAudioStream* s, void* user, void*, int32_t frames) {
        auto* self = static_cast<Recorder*>(user);
        if (frames != AAudioStream_getFramesPerBurst(s)) self->not_a_burst.fetch_add(1);
        int k = self->calls.load();
        if (k < kMaxTimes) self->times[k] = mono_ns();
        int32_t x = AAudioStream_getXRunCount(s);
        if (x < self->xruns_seen.load()) self->xruns_went_down = true;
        self->xruns_seen = x;
        if (k == self->sleep_at.load()) {
            std::this_thread::sleep_for(milliseconds(self->sleep_ms.load()));
            self->slept = true;
        }
        // Must stay the last step. A test that sees `calls` greater than k then knows that
        // times[k] is stored and that any sleep in call k is over.
        self->calls.fetch_add(1);
        return AAUDIO_CALLBACK_RESULT_CONTINUE;
    }
};

// Low latency unless asked otherwise: the fast path these tests time.
OpenResult open_recorded(Recorder* r, aaudio_direction_t dir, int32_t capacity = 0,
                         aaudio_performance_mode_t perf = AAUDIO_PERFORMANCE_MODE_LOW_LATENCY) {
    // The stream keeps a raw pointer to the recorder, so the recorder must live until the stream
    // is closed. The tests hold both in one scope and close before reading the final results.
    return open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDirection(b, dir);
        AAudioStreamBuilder_setPerformanceMode(b, perf);
        AAudioStreamBuilder_setSampleRate(b, 48000);
        AAudioStreamBuilder_setChannelCount(b, 2);
        AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_FLOAT);
        // A capacity of 0 means no request is made, and the stream gets whatever capacity it has
        // by default.
        if (capacity) AAudioStreamBuilder_setBufferCapacityInFrames(b, capacity);
        AAudioStreamBuilder_setDataCallback(b, Recorder::cb, r);
    });
}

// Each mode at its own period: the fast track's 4 ms bursts, the mixer
// path's 20 ms ones (performance modes NONE and POWER_SAVING, output only),
// every callback one burst of the size the stream reports.
TEST(RealtimeEngine, CallbacksComeAtTheBurstPeriod) {
    // At 48000 Hz, 192 frames last 4 ms and 960 frames last 20 ms. The burst is stated here rather
    // than only read from the stream, so a mode that lands on the wrong path fails.
    const struct {
        const char* name;
        aaudio_direction_t dir;
        aaudio_performance_mode_t perf;
        int32_t burst;
    } cases[] = {
        {"output, low latency", AAUDIO_DIRECTION_OUTPUT, AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, 192},
        {"input, low latency", AAUDIO_DIRECTION_INPUT, AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, 192},
        {"output, power saving", AAUDIO_DIRECTION_OUTPUT, AAUDIO_PERFORMANCE_MODE_POWER_SAVING, 960},
        {"output, none", AAUDIO_DIRECTION_OUTPUT, AAUDIO_PERFORMANCE_MODE_NONE, 960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        OpenResult o = open_recorded(&r, c.dir, 0, c.perf);
        ASSERT_EQ(o.result, AAUDIO_OK);
        ASSERT_EQ(AAudioStream_getFramesPerBurst(o.stream), c.burst);
        ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
        // The first ten callbacks are left out because filling the empty buffer makes them come
        // faster than the period. A burst of 192 gives 250 periods to time, and a burst of 960
        // gives 50.
        const int kFirst = 10, kCount = 48000 / c.burst;  // 1 s of bursts
        // The comparison is strict because the index kFirst + kCount is read below. With 192-frame
        // bursts that is index 260, which is stored once 261 calls have finished.
        ASSERT_TRUE(wait_until([&] { return r.calls.load() > kFirst + kCount; }));
        ASSERT_EQ(AAudioStream_requestStop(o.stream), AAUDIO_OK);
        ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);

        EXPECT_EQ(r.not_a_burst.load(), 0);
        // Two times that lie kCount calls apart span kCount periods, so the nominal result is 1 s
        // for either burst size.
        double seconds = double(r.times[kFirst + kCount].load() - r.times[kFirst].load()) / 1e9;
        // The device cannot take frames faster than its rate: a second of
        // bursts through a 2-burst buffer takes at least all but two periods.
        EXPECT_GE(seconds, 1.0 - 2.0 * c.burst / 48000);
        // Late wake-ups on a loaded machine only add time; this bounds a
        // clock running at the wrong unit.
        EXPECT_LE(seconds, 4.0);
    }
}

// Sets one callback's sleep against the time the buffer can cover. At 48000 Hz, 384 frames last 8
// ms, so a 30 ms sleep runs the device dry. 4800 frames last 100 ms, which absorbs 30 ms but not
// 300 ms.
TEST(RealtimeEngine, XrunsCountedWhenACallbackOutlastsTheDeviceBuffer) {
    const struct {
        const char* name;
        int32_t buffer;  // frames
        int sleep_ms;
        // Both ends are inclusive. A range of 0 to 0 demands no xrun at all, which the 100 ms
        // buffer makes reasonable even when wake-ups are somewhat late.
        int32_t min_xruns, max_xruns;
    } cases[] = {
        // A small buffer may also see late wake-ups of a loaded machine.
        {"30 ms sleep, 8 ms buffer", 384, 30, 1, 1000},
        // One late refill is one xrun, not one per burst the device missed (75).
        {"300 ms sleep, 100 ms buffer", 4800, 300, 1, 3},
        {"30 ms sleep, 100 ms buffer", 4800, 30, 0, 0},
        {"no sleep, 100 ms buffer", 4800, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Recorder r;
        OpenResult o = open_recorded(&r, AAUDIO_DIRECTION_OUTPUT, 4800);
        ASSERT_EQ(o.result, AAUDIO_OK);
        // The call returns the size actually set, so comparing it with the request catches
        // rounding or clamping that would change the buffer time a case depends on. Both sizes are
        // whole numbers of 192-frame bursts and fit the capacity of 4800.
        ASSERT_EQ(AAudioStream_setBufferSizeInFrames(o.stream, c.buffer), c.buffer);
        // With no sleep asked for, `sleep_at` keeps its -1. Both values are set before the start,
        // so no callback can see just one of them.
        if (c.sleep_ms) {
            r.sleep_ms = c.sleep_ms;
            r.sleep_at = 60;  // well after the buffer was primed
        }
        ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
        // Call 60 counts only after its sleep ends, so reaching 150 means the late refill is over
        // and many ordinary callbacks have followed it.
        ASSERT_TRUE(wait_until([&] { return r.calls.load() >= 150; }));
        // The count is read while the stream is still open, because it belongs to the stream.
        int32_t xruns = AAudioStream_getXRunCount(o.stream);
        ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
        EXPECT_GE(xruns, c.min_xruns);
        EXPECT_LE(xruns, c.max_xruns);
        EXPECT_FALSE(r.xruns_went_down.load());
    }
}

// A stall is a pause of the device as well as of the callbacks. The same gap caused by a sleeping
// callback would empty the buffer and count as an xrun, as the test above shows.
TEST(RealtimeEngine, StallSuspendsCallbacksWithoutXruns) {
    Recorder r;
    OpenResult o = open_recorded(&r, AAUDIO_DIRECTION_OUTPUT, 4800);
    ASSERT_EQ(o.result, AAUDIO_OK);
    ASSERT_EQ(AAudioStream_setBufferSizeInFrames(o.stream, 4800), 4800);  // 100 ms
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    // Fifty bursts are twice the 25 that fit in the buffer, so the stall begins in steady running
    // and not while the buffer is first being filled.
    ASSERT_TRUE(wait_until([&] { return r.calls.load() >= 50; }));
    // The id is a plain number that the test can still use after the close, which the last check
    // needs.
    int id = aaudio_host::stream_id(o.stream);
    ASSERT_TRUE(aaudio_host::stall(id, 400));
    int before = r.calls.load();
    ASSERT_TRUE(wait_until([&] { return r.calls.load() >= before + 100; }));
    EXPECT_EQ(AAudioStream_getXRunCount(o.stream), 0);  // 400 ms without refills, 100 ms buffer
    ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);

    int64_t longest = 0;
    // The scan starts one call before the snapshot, since the stall may fall between that call and
    // the next. The last slot read may not have been written. It then holds 0 and gives a negative
    // gap, which max ignores.
    for (int k = before - 1; k < before + 100 && k + 1 < Recorder::kMaxTimes; ++k)
        longest = std::max(longest, r.times[k + 1].load() - r.times[k].load());
    EXPECT_GE(longest, 380'000'000);  // the stall, give or take the thread's 10 ms reaction
    EXPECT_FALSE(aaudio_host::stall(id, 10));  // closed
}

// The PulseAudio sink's shape: the data callback waits for another thread,
// and that thread is the one calling requestStop.
TEST(RealtimeEngine, StopDoesNotWaitForARunningCallback) {
    struct Shared {
        std::atomic<bool> inside{false};
        std::atomic<bool> stop_returned{false};
        std::atomic<bool> waited_in_vain{false};
        std::atomic<int> calls{0};
    } sh;
    auto cb = [](AAudioStream*, void* user, void*, int32_t) -> aaudio_data_callback_result_t {
        auto* s = static_cast<Shared*>(user);
        // fetch_add returns the count before this call, so the comparison with 20 picks the 21st
        // callback. That is why 21 is the final count expected below.
        if (s->calls.fetch_add(1) == 20) {
            s->inside = true;
            // The wait is bounded. If requestStop waited for this callback, each would hold up the
            // other until the wait gave up, and the test would fail through the flag instead of
            // hanging.
            if (!wait_until([&] { return s->stop_returned.load(); })) s->waited_in_vain = true;
        }
        return AAUDIO_CALLBACK_RESULT_CONTINUE;
    };
    OpenResult o = open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDataCallback(b, cb, &sh);
    });
    ASSERT_EQ(o.result, AAUDIO_OK);
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    std::thread io([&] {
        // The result is not checked here. If the callback never got inside, the check of `inside`
        // after the join reports it.
        wait_until([&] { return sh.inside.load(); });
        EXPECT_EQ(AAudioStream_requestStop(o.stream), AAUDIO_OK);
        sh.stop_returned = true;
    });
    io.join();
    EXPECT_TRUE(sh.inside.load());
    // The flag is final by this point. A stop that waited for the callback could return only after
    // the callback had given up and set it.
    EXPECT_FALSE(sh.waited_in_vain.load());
    EXPECT_EQ(AAudioStream_getState(o.stream), AAUDIO_STREAM_STATE_STOPPED);
    // The callback that was running was the last one.
    int after_stop = 0;
    // Stop gives no promise that the running callback has left, so the count is sampled twice, 50
    // ms apart, until both samples agree.
    ASSERT_TRUE(wait_until([&] {
        int n = sh.calls.load();
        std::this_thread::sleep_for(milliseconds(50));
        after_stop = sh.calls.load();
        return n == after_stop;
    }));
    EXPECT_EQ(after_stop, 21);
    ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
}

TEST(RealtimeEngine, CloseWaitsForARunningCallbackAndNoneFollows) {
    struct Shared {
        std::atomic<int> calls{0};
        std::atomic<bool> inside{false};
        std::atomic<bool> left{false};
        std::atomic<bool> closed{false};
        std::atomic<bool> called_after_close{false};
    } sh;
    auto cb = [](AAudioStream*, void* user, void*, int32_t) -> aaudio_data_callback_result_t {
        auto* s = static_cast<Shared*>(user);
        // Tested on entry to each call, so a callback that begins after the test has set `closed`
        // is caught even if it does nothing else.
        if (s->closed) s->called_after_close = true;
        if (s->calls.fetch_add(1) == 20) {
            s->inside = true;
            // Long enough for the test thread to notice `inside` and call close while this
            // callback is still running.
            std::this_thread::sleep_for(milliseconds(300));
            s->left = true;
        }
        return AAUDIO_CALLBACK_RESULT_CONTINUE;
    };
    OpenResult o = open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDataCallback(b, cb, &sh);
    });
    ASSERT_EQ(o.result, AAUDIO_OK);
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    ASSERT_TRUE(wait_until([&] { return sh.inside.load(); }));
    ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
    // `left` is set after the sleep, so finding it true as soon as close returns shows that close
    // waited for the callback.
    EXPECT_TRUE(sh.left.load());
    sh.closed = true;
    int calls = sh.calls.load();
    std::this_thread::sleep_for(milliseconds(50));  // any stray callback would show here
    EXPECT_EQ(sh.calls.load(), calls);
    EXPECT_FALSE(sh.called_after_close.load());
}

TEST(RealtimeEngine, ErrorCallbackRunsOnItsOwnThreadWhileTheDataCallbackRuns) {
    struct Shared {
        std::atomic<int> calls{0};
        std::atomic<bool> data_inside{false};
        std::atomic<bool> error_ran{false};
        std::atomic<bool> data_waited_in_vain{false};
        // These are not atomic. Each thread writes its own fields before it sets its atomic flag,
        // and the test reads them only after it has seen the flags, so the order of those stores
        // matters.
        std::thread::id data_thread, error_thread;
        aaudio_result_t code = 0;
    } sh;
    auto data = [](AAudioStream*, void* user, void*, int32_t) -> aaudio_data_callback_result_t {
        auto* s = static_cast<Shared*>(user);
        if (s->calls.fetch_add(1) == 10) {
            s->data_thread = std::this_thread::get_id();
            s->data_inside = true;
            // Blocks the data thread until the error callback ran elsewhere.
            if (!wait_until([&] { return s->error_ran.load(); })) s->data_waited_in_vain = true;
        }
        return AAUDIO_CALLBACK_RESULT_CONTINUE;
    };
    auto error = [](AAudioStream*, void* user, aaudio_result_t code) {
        auto* s = static_cast<Shared*>(user);
        s->error_thread = std::this_thread::get_id();
        s->code = code;
        s->error_ran = true;
    };
    OpenResult o = open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDataCallback(b, data, &sh);
        AAudioStreamBuilder_setErrorCallback(b, error, &sh);
    });
    ASSERT_EQ(o.result, AAUDIO_OK);
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    ASSERT_TRUE(wait_until([&] { return sh.data_inside.load(); }));
    // The next check reads `error_ran` without waiting, so it also requires raise_error to return
    // only after the error callback has run.
    EXPECT_TRUE(aaudio_host::raise_error(aaudio_host::stream_id(o.stream), AAUDIO_ERROR_DISCONNECTED));
    EXPECT_TRUE(sh.error_ran.load());
    ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
    // Read after the close, which waits for the data callback, so the flag can no longer change.
    EXPECT_FALSE(sh.data_waited_in_vain.load());
    EXPECT_EQ(sh.code, AAUDIO_ERROR_DISCONNECTED);
    EXPECT_NE(sh.error_thread, sh.data_thread);
    // The error callback must not borrow the thread that raised the error either, so three
    // different threads are involved.
    EXPECT_NE(sh.error_thread, std::this_thread::get_id());
}

// The platform reports a stream that is gone with one of these codes; its
// callbacks end for good and only close is of use. Any other code leaves the
// stream running: the caller decides.
TEST(RealtimeEngine, DeadStreamErrorsDisconnectForGoodOthersLeaveTheStreamRunning) {
    struct Case {
        aaudio_result_t code;
        bool disconnects;
    };
    const Case cases[] = {
        {AAUDIO_ERROR_DISCONNECTED, true},  {AAUDIO_ERROR_INVALID_STATE, true},
        {AAUDIO_ERROR_INVALID_HANDLE, true}, {AAUDIO_ERROR_TIMEOUT, true},
        {AAUDIO_ERROR_INTERNAL, false},     {AAUDIO_ERROR_ILLEGAL_ARGUMENT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(AAudio_convertResultToText(c.code));
        for (aaudio_direction_t dir : {AAUDIO_DIRECTION_OUTPUT, AAUDIO_DIRECTION_INPUT}) {
            SCOPED_TRACE(dir == AAUDIO_DIRECTION_OUTPUT ? "output" : "input");
            Recorder r;
            std::atomic<int> errors{0};
            OpenResult o = open_stream([&](AAudioStreamBuilder* b) {
                AAudioStreamBuilder_setDirection(b, dir);
                AAudioStreamBuilder_setDataCallback(b, Recorder::cb, &r);
                AAudioStreamBuilder_setErrorCallback(
                    b, [](AAudioStream*, void* user, aaudio_result_t) { ++*static_cast<std::atomic<int>*>(user); },
                    &errors);
            });
            ASSERT_EQ(o.result, AAUDIO_OK);
            const int id = aaudio_host::stream_id(o.stream);
            ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
            ASSERT_TRUE(wait_until([&] { return r.calls.load() > 10; }));

            ASSERT_TRUE(aaudio_host::raise_error(id, c.code));
            // Every code reaches the error callback exactly once, whether or not it ends the
            // stream.
            EXPECT_EQ(errors.load(), 1);
            aaudio_host::StreamInfo info;
            // The control interface's view of the state is compared with the C API's below, so the
            // two cannot drift apart.
            ASSERT_TRUE(aaudio_host::stream_info(id, &info));
            if (!c.disconnects) {
                EXPECT_EQ(AAudioStream_getState(o.stream), AAUDIO_STREAM_STATE_STARTED);
                EXPECT_EQ(info.state, aaudio_host::StreamState::started);
                const int from = r.calls.load();
                EXPECT_TRUE(wait_until([&] { return r.calls.load() > from + 20; }));
                ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
                continue;
            }
            EXPECT_EQ(AAudioStream_getState(o.stream), AAUDIO_STREAM_STATE_DISCONNECTED);
            EXPECT_EQ(info.state, aaudio_host::StreamState::disconnected);
            // A callback that was running when the device went may still end.
            const int at_error = r.calls.load();
            EXPECT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_ERROR_DISCONNECTED);
            // Stop succeeds on a dead stream but changes nothing. The state check below makes sure
            // it did not turn DISCONNECTED into STOPPED.
            EXPECT_EQ(AAudioStream_requestStop(o.stream), AAUDIO_OK);
            // Pause and flush exist for output streams only, so an input stream would refuse them
            // for a reason unrelated to the disconnect.
            if (dir == AAUDIO_DIRECTION_OUTPUT) {
                EXPECT_EQ(AAudioStream_requestPause(o.stream), AAUDIO_ERROR_INVALID_STATE);
                EXPECT_EQ(AAudioStream_requestFlush(o.stream), AAUDIO_ERROR_INVALID_STATE);
            }
            EXPECT_EQ(AAudioStream_getState(o.stream), AAUDIO_STREAM_STATE_DISCONNECTED);
            int64_t position = 0, when = 0;
            EXPECT_EQ(AAudioStream_getTimestamp(o.stream, CLOCK_MONOTONIC, &position, &when),
                      AAUDIO_ERROR_INVALID_STATE);
            std::this_thread::sleep_for(milliseconds(100));  // 25 burst periods: callbacks would show
            EXPECT_LE(r.calls.load(), at_error + 1);
            ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
        }
    }
    // Using a stream after its device has gone is expected of a client, so none of the calls above
    // may have been counted as misuse.
    EXPECT_EQ(aaudio_host::stats().misuse, 0u);
}

// The stream is never started, so this also shows that an error can be delivered to a stream that
// has had no data callbacks.
TEST(RealtimeEngine, CloseWaitsForARunningErrorCallback) {
    struct Shared {
        std::atomic<bool> inside{false};
        std::atomic<bool> left{false};
    } sh;
    auto error = [](AAudioStream*, void* user, aaudio_result_t) {
        auto* s = static_cast<Shared*>(user);
        s->inside = true;
        std::this_thread::sleep_for(milliseconds(300));
        s->left = true;
    };
    OpenResult o = open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setErrorCallback(b, error, &sh);
    });
    ASSERT_EQ(o.result, AAUDIO_OK);
    int id = aaudio_host::stream_id(o.stream);
    // raise_error returns only after the callback has run, so it needs a thread of its own. Called
    // from the test thread, it would be over before close began and nothing would overlap.
    std::thread raiser([&] { aaudio_host::raise_error(id, AAUDIO_ERROR_TIMEOUT); });
    ASSERT_TRUE(wait_until([&] { return sh.inside.load(); }));
    ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
    EXPECT_TRUE(sh.left.load());
    raiser.join();
}

TEST(RealtimeEngine, StopResultEndsCallbacksAndARestartResumes) {
    struct Shared {
        std::atomic<int> calls{0};
        std::atomic<int> stop_at{30};
    } sh;
    auto cb = [](AAudioStream*, void* user, void*, int32_t) -> aaudio_data_callback_result_t {
        auto* s = static_cast<Shared*>(user);
        // Adding 1 turns the old count into the number of this call, so exactly the 30th call
        // returns STOP. Later calls would return CONTINUE and push the count past 30.
        return s->calls.fetch_add(1) + 1 == s->stop_at ? AAUDIO_CALLBACK_RESULT_STOP
                                                       : AAUDIO_CALLBACK_RESULT_CONTINUE;
    };
    OpenResult o = open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDataCallback(b, cb, &sh);
    });
    ASSERT_EQ(o.result, AAUDIO_OK);
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    // No requestStop is made. The callback's result alone must bring the stream to STOPPED.
    ASSERT_TRUE(wait_until(
        [&] { return AAudioStream_getState(o.stream) == AAUDIO_STREAM_STATE_STOPPED; }));
    std::this_thread::sleep_for(milliseconds(50));  // a callback after STOP would show here
    EXPECT_EQ(sh.calls.load(), 30);
    // The count is not reset, so the second run has 30 more calls before it stops at 60. The new
    // limit has to be in place before the restart, since the first callback may come at once.
    sh.stop_at = 60;
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    ASSERT_TRUE(wait_until([&] { return sh.calls.load() >= 60; }));
    ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
    EXPECT_EQ(sh.calls.load(), 60);
}

// Our code never does this, but a callback closing its own stream must not
// deadlock or touch what the close released.
TEST(RealtimeEngine, CloseFromTheStreamsOwnCallbacksDoesNotDeadlock) {
    char tmpl[] = "/tmp/aaudio-selfclose-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    setenv("AAUDIO_HOST_OUTPUT_DIR", tmpl, 1);  // the WAV sink is released by the callback thread
    struct Shared {
        std::atomic<int> calls{0};
        // AAudio results are zero or negative here, so 1 stands for a close that has not returned
        // yet.
        std::atomic<aaudio_result_t> data_close{1}, error_close{1};
    } sh;
    auto data = [](AAudioStream* s, void* user, void*, int32_t) -> aaudio_data_callback_result_t {
        auto* sh = static_cast<Shared*>(user);
        // The sixth call closes the stream from inside. `sh` belongs to the test and not to the
        // stream, so storing the result after the close is valid.
        if (sh->calls.fetch_add(1) == 5) sh->data_close = AAudioStream_close(s);
        return AAUDIO_CALLBACK_RESULT_CONTINUE;
    };
    auto error = [](AAudioStream* s, void* user, aaudio_result_t) {
        static_cast<Shared*>(user)->error_close = AAudioStream_close(s);
    };
    auto configure = [&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDataCallback(b, data, &sh);
        AAudioStreamBuilder_setErrorCallback(b, error, &sh);
    };
    // One stream closes itself from its data callback and the other from its error callback. The
    // second is never started, so the calls counted come from the first alone.
    OpenResult a = open_stream(configure);
    OpenResult b = open_stream(configure);
    // Both streams are open by now, and clearing the variable keeps later tests from writing files
    // into this directory.
    unsetenv("AAUDIO_HOST_OUTPUT_DIR");
    ASSERT_EQ(a.result, AAUDIO_OK);
    ASSERT_EQ(b.result, AAUDIO_OK);
    ASSERT_EQ(AAudioStream_requestStart(a.stream), AAUDIO_OK);
    ASSERT_TRUE(wait_until([&] { return sh.data_close.load() != 1; }));
    EXPECT_EQ(sh.data_close.load(), AAUDIO_OK);
    EXPECT_TRUE(aaudio_host::raise_error(aaudio_host::stream_id(b.stream), AAUDIO_ERROR_DISCONNECTED));
    EXPECT_EQ(sh.error_close.load(), AAUDIO_OK);
    // A closed handle must still answer a state query with CLOSED, even when the close came from
    // its own callback.
    EXPECT_EQ(AAudioStream_getState(a.stream), AAUDIO_STREAM_STATE_CLOSED);
    EXPECT_EQ(AAudioStream_getState(b.stream), AAUDIO_STREAM_STATE_CLOSED);
    std::this_thread::sleep_for(milliseconds(50));  // a callback after the close would show here
    EXPECT_EQ(sh.calls.load(), 6);
    std::system((std::string("rm -rf ") + tmpl).c_str());
}

// Opening the stream is enough for the refusal, as it is never started. The second check makes
// sure that the refused call did not switch the engine anyway.
TEST(RealtimeEngine, DeterministicEngineIsRefusedOnceARealtimeStreamExists) {
    OpenResult o = open_stream(nullptr);
    ASSERT_EQ(o.result, AAUDIO_OK);
    EXPECT_FALSE(aaudio_host::use_deterministic_engine());
    EXPECT_FALSE(aaudio_host::deterministic());
    ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
}

}  // namespace
