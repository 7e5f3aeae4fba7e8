// SPDX-License-Identifier: MIT
// The deterministic engine and the behaviour of the API that does not depend
// on time: grants, buffer sizing, fault injection, pumped callbacks, error
// delivery and calls on closed handles.
#include "stream_helpers.h"

#include <aaudio/AAudio.h>
#include <aaudio_host/control.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

using aaudio_test::open_stream;
using aaudio_test::OpenResult;

namespace {

// Puts each test on the deterministic engine with a clean state. Stream ids start again at 1 after
// a reset, which is why the tests can name their first stream by the literal id 1.
class Deterministic : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(aaudio_host::use_deterministic_engine());
        aaudio_host::reset();
    }
    // Drops overrides, pending injected failures and streams a test left open, so that nothing
    // reaches the next test even after a failed ASSERT.
    void TearDown() override { aaudio_host::reset(); }
};

// For tests that need a callback to be present but do not look at the samples; it leaves the
// buffer untouched.
aaudio_data_callback_result_t silent_callback(AAudioStream*, void*, void*, int32_t) {
    return AAUDIO_CALLBACK_RESULT_CONTINUE;
}

// What a case asks of the builder. Zero in rate, channels, format or capacity means that the
// setter is not called at all, so the engine's default is what gets tested.
struct Request {
    const char* name;
    int32_t rate, channels;
    aaudio_format_t format;
    aaudio_sharing_mode_t sharing;        // -1: not set
    aaudio_performance_mode_t perf;       // -1: not set
    int32_t capacity;
};
struct Granted {
    int32_t rate, channels;
    aaudio_format_t format;
    aaudio_sharing_mode_t sharing;
    aaudio_performance_mode_t perf;
    int32_t capacity, buffer;
    // The low-latency burst; rows that expect the mixer path give their own value as the last
    // initializer.
    int32_t burst = 192;
};

// Capacities are rounded up to whole bursts, with two bursts as the least: 1000 frames at a burst
// of 192 become 6 * 192 = 1152, and 100 become 384. A huge request is cut to the whole bursts that
// fit in 65536, 341 * 192 = 65472. A request for I32 samples is granted as float.
TEST_F(Deterministic, GrantsWhatTheBuilderAskedWithDefaultsAndWholeBurstCapacity) {
    const struct { Request req; Granted want; } cases[] = {
        // No performance mode is NONE: the mixer path, 20 ms bursts.
        {{"nothing set", 0, 0, 0, -1, -1, 0},
         {48000, 2, AAUDIO_FORMAT_PCM_FLOAT, AAUDIO_SHARING_MODE_SHARED,
          AAUDIO_PERFORMANCE_MODE_NONE, 16 * 960, 2 * 960, 960}},
        {{"everything set", 44100, 1, AAUDIO_FORMAT_PCM_I16, AAUDIO_SHARING_MODE_EXCLUSIVE,
          AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, 4800},
         {44100, 1, AAUDIO_FORMAT_PCM_I16, AAUDIO_SHARING_MODE_EXCLUSIVE,
          AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, 4800, 384}},
        {{"capacity below two bursts", 48000, 2, AAUDIO_FORMAT_PCM_FLOAT, -1,
          AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, 100},
         {48000, 2, AAUDIO_FORMAT_PCM_FLOAT, AAUDIO_SHARING_MODE_SHARED,
          AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, 384, 384}},
        {{"capacity below two mixer bursts", 48000, 2, AAUDIO_FORMAT_PCM_FLOAT, -1,
          AAUDIO_PERFORMANCE_MODE_POWER_SAVING, 100},
         {48000, 2, AAUDIO_FORMAT_PCM_FLOAT, AAUDIO_SHARING_MODE_SHARED,
          AAUDIO_PERFORMANCE_MODE_POWER_SAVING, 1920, 1920, 960}},
        {{"capacity beyond the device's largest buffer", 0, 0, 0, -1,
          AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, INT32_MAX},
         {48000, 2, AAUDIO_FORMAT_PCM_FLOAT, AAUDIO_SHARING_MODE_SHARED,
          AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, 65536 / 192 * 192, 384}},
        {{"capacity between bursts", 96000, 6, AAUDIO_FORMAT_PCM_I32, -1,
          AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, 1000},
         {96000, 6, AAUDIO_FORMAT_PCM_FLOAT, AAUDIO_SHARING_MODE_SHARED,
          AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, 6 * 192, 384}},
        // A mixer period is 20 ms at the stream's rate.
        {{"mixer burst follows the rate", 96000, 6, AAUDIO_FORMAT_PCM_I32, -1, -1, 1000},
         {96000, 6, AAUDIO_FORMAT_PCM_FLOAT, AAUDIO_SHARING_MODE_SHARED,
          AAUDIO_PERFORMANCE_MODE_NONE, 2 * 1920, 2 * 1920, 1920}},
    };
    // Ids are handed out in the order of opening, starting at 1, so counting the successful opens
    // gives the id of each stream.
    int expected_id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.req.name);
        OpenResult o = open_stream([&](AAudioStreamBuilder* b) {
            if (c.req.rate) AAudioStreamBuilder_setSampleRate(b, c.req.rate);
            if (c.req.channels) AAudioStreamBuilder_setChannelCount(b, c.req.channels);
            if (c.req.format) AAudioStreamBuilder_setFormat(b, c.req.format);
            if (c.req.sharing >= 0) AAudioStreamBuilder_setSharingMode(b, c.req.sharing);
            if (c.req.perf >= 0) AAudioStreamBuilder_setPerformanceMode(b, c.req.perf);
            if (c.req.capacity) AAudioStreamBuilder_setBufferCapacityInFrames(b, c.req.capacity);
        }, -1);
        ASSERT_EQ(o.result, AAUDIO_OK);
        ASSERT_NE(o.stream, nullptr);
        ++expected_id;
        EXPECT_EQ(AAudioStream_getSampleRate(o.stream), c.want.rate);
        EXPECT_EQ(AAudioStream_getChannelCount(o.stream), c.want.channels);
        EXPECT_EQ(AAudioStream_getFormat(o.stream), c.want.format);
        EXPECT_EQ(AAudioStream_getSharingMode(o.stream), c.want.sharing);
        EXPECT_EQ(AAudioStream_getPerformanceMode(o.stream), c.want.perf);
        EXPECT_EQ(AAudioStream_getFramesPerBurst(o.stream), c.want.burst);
        EXPECT_EQ(AAudioStream_getBufferCapacityInFrames(o.stream), c.want.capacity);
        EXPECT_EQ(AAudioStream_getBufferSizeInFrames(o.stream), c.want.buffer);
        EXPECT_EQ(AAudioStream_getState(o.stream), AAUDIO_STREAM_STATE_OPEN);

        aaudio_host::StreamInfo info;
        // Looks the stream up by id and then checks the way back from handle to id, so both
        // directions must agree.
        ASSERT_TRUE(aaudio_host::stream_info(expected_id, &info));
        EXPECT_EQ(info.handle, o.stream);
        EXPECT_EQ(aaudio_host::stream_id(o.stream), expected_id);
        // The request is kept beside the grant as it was made: with nothing set, req_sample_rate
        // stays 0 while sample_rate is 48000.
        EXPECT_EQ(info.req_sample_rate, c.req.rate);
        EXPECT_EQ(info.req_channels, c.req.channels);
        EXPECT_EQ(info.req_format, c.req.format);
        EXPECT_EQ(info.req_capacity, c.req.capacity);
        EXPECT_EQ(info.sample_rate, c.want.rate);
        EXPECT_EQ(info.capacity, c.want.capacity);
        EXPECT_EQ(info.state, aaudio_host::StreamState::open);
    }
    // The loop closes none of its streams, so all of them must still be listed here.
    EXPECT_EQ(aaudio_host::streams().size(), std::size(cases));
    EXPECT_EQ(aaudio_host::stats().opened, std::size(cases));
}

// The builder's setters return nothing, so a bad value can only show up when the stream is opened.
// Each case sets one bad value and leaves the rest alone, so the code returned belongs to that
// value.
TEST_F(Deterministic, InvalidRequestsFailTheOpenWithoutAStream) {
    const struct { const char* name; void (*set)(AAudioStreamBuilder*); aaudio_result_t want; } cases[] = {
        {"rate", [](AAudioStreamBuilder* b) { AAudioStreamBuilder_setSampleRate(b, 100); },
         AAUDIO_ERROR_INVALID_RATE},
        {"channels", [](AAudioStreamBuilder* b) { AAudioStreamBuilder_setChannelCount(b, 9); },
         AAUDIO_ERROR_OUT_OF_RANGE},
        {"format", [](AAudioStreamBuilder* b) { AAudioStreamBuilder_setFormat(b, 42); },
         AAUDIO_ERROR_INVALID_FORMAT},
        {"capacity", [](AAudioStreamBuilder* b) { AAudioStreamBuilder_setBufferCapacityInFrames(b, -5); },
         AAUDIO_ERROR_OUT_OF_RANGE},
        {"direction", [](AAudioStreamBuilder* b) { AAudioStreamBuilder_setDirection(b, 7); },
         AAUDIO_ERROR_ILLEGAL_ARGUMENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OpenResult o = open_stream(c.set);
        EXPECT_EQ(o.result, c.want);
        EXPECT_EQ(o.stream, nullptr);
    }
    // A refused open must not leave a half-made stream in the list either.
    EXPECT_TRUE(aaudio_host::streams().empty());
}

TEST_F(Deterministic, BufferSizeIsClampedToCapacityAndReportsWhatWasSet) {
    OpenResult o = open_stream([](AAudioStreamBuilder* b) {
        // Low latency matters here: on the mixer path the buffer cannot go below two bursts, and
        // the small sizes in the table would not be granted.
        AAudioStreamBuilder_setPerformanceMode(b, AAUDIO_PERFORMANCE_MODE_LOW_LATENCY);
        AAudioStreamBuilder_setBufferCapacityInFrames(b, 960);  // 5 bursts
    });
    ASSERT_EQ(o.result, AAUDIO_OK);
    // The size need not be a multiple of the burst, so 500 stays 500. Asking for 0 gives 1, and
    // 5000 is cut to the capacity of 960.
    const struct { int32_t ask, got; } cases[] = {{500, 500}, {0, 1}, {5000, 960}, {1, 1}, {960, 960}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ask);
        EXPECT_EQ(AAudioStream_setBufferSizeInFrames(o.stream, c.ask), c.got);
        EXPECT_EQ(AAudioStream_getBufferSizeInFrames(o.stream), c.got);
    }
    // A negative size is refused, not clamped, and the size keeps the 960 that the last case of
    // the table set.
    EXPECT_EQ(AAudioStream_setBufferSizeInFrames(o.stream, -1), AAUDIO_ERROR_OUT_OF_RANGE);
    EXPECT_EQ(AAudioStream_getBufferSizeInFrames(o.stream), 960);
}

// What each performance mode runs, as the stream reports it: low latency a
// fast track of the engine's burst; NONE and POWER_SAVING the mixer path,
// 20 ms bursts, a deeper default capacity and never less than two bursts of
// buffer. Input streams have no mixer: every mode captures in small bursts.
TEST_F(Deterministic, EachPerformanceModeReportsWhatTheEngineRuns) {
    // The field smallest_buffer is what the stream settles on when asked for a single frame: 1 for
    // low latency and for input, two bursts on the mixer path.
    const struct {
        aaudio_direction_t direction;
        aaudio_performance_mode_t perf;
        int32_t ask_capacity;
        int32_t burst, capacity, buffer, smallest_buffer;
    } cases[] = {
        {AAUDIO_DIRECTION_OUTPUT, AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, 0, 192, 16 * 192, 384, 1},
        {AAUDIO_DIRECTION_OUTPUT, AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, 4800, 192, 4800, 384, 1},
        {AAUDIO_DIRECTION_OUTPUT, AAUDIO_PERFORMANCE_MODE_NONE, 0, 960, 16 * 960, 1920, 1920},
        {AAUDIO_DIRECTION_OUTPUT, AAUDIO_PERFORMANCE_MODE_POWER_SAVING, 0, 960, 16 * 960, 1920, 1920},
        {AAUDIO_DIRECTION_OUTPUT, AAUDIO_PERFORMANCE_MODE_POWER_SAVING, 4800, 960, 4800, 1920, 1920},
        {AAUDIO_DIRECTION_OUTPUT, AAUDIO_PERFORMANCE_MODE_POWER_SAVING, 5000, 960, 5760, 1920, 1920},
        {AAUDIO_DIRECTION_INPUT, AAUDIO_PERFORMANCE_MODE_POWER_SAVING, 0, 192, 16 * 192, 384, 1},
        {AAUDIO_DIRECTION_INPUT, AAUDIO_PERFORMANCE_MODE_NONE, 0, 192, 16 * 192, 384, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "direction " << c.direction << " perf " << c.perf << " capacity "
                                        << c.ask_capacity);
        OpenResult o = open_stream([&](AAudioStreamBuilder* b) {
            AAudioStreamBuilder_setDirection(b, c.direction);
            AAudioStreamBuilder_setPerformanceMode(b, c.perf);
            // A capacity of 5000 on the mixer path becomes 5760, since five bursts of 960 hold
            // only 4800 frames and a sixth is needed.
            if (c.ask_capacity) AAudioStreamBuilder_setBufferCapacityInFrames(b, c.ask_capacity);
        });
        ASSERT_EQ(o.result, AAUDIO_OK);
        EXPECT_EQ(AAudioStream_getPerformanceMode(o.stream), c.perf);
        EXPECT_EQ(AAudioStream_getFramesPerBurst(o.stream), c.burst);
        EXPECT_EQ(AAudioStream_getBufferCapacityInFrames(o.stream), c.capacity);
        EXPECT_EQ(AAudioStream_getBufferSizeInFrames(o.stream), c.buffer);
        // The call returns the size that took effect, not the one asked for, and the getter must
        // then agree with it.
        EXPECT_EQ(AAudioStream_setBufferSizeInFrames(o.stream, 1), c.smallest_buffer);
        EXPECT_EQ(AAudioStream_getBufferSizeInFrames(o.stream), c.smallest_buffer);
        // One frame more than three bursts shows that sizes are not rounded to bursts: 577 for a
        // burst of 192, 2881 for 960. Every capacity in the table is larger than that, so no
        // clamping gets in the way.
        EXPECT_EQ(AAudioStream_setBufferSizeInFrames(o.stream, 3 * c.burst + 1), 3 * c.burst + 1);
        AAudioStream_close(o.stream);
    }
}

// Overrides belong to one direction and win over what the builder asked for. They are granted as
// they are, even values such as 0 or -7 that make no sense as a burst.
TEST_F(Deterministic, OverridesChangeWhatIsGrantedIncludingOddBursts) {
    aaudio_host::GrantOverrides out;
    // Each value has its own set_ flag, so 0 and -1 can be granted as real values instead of
    // meaning "not overridden".
    out.set_burst = true;      out.burst = 0;
    out.set_capacity = true;   out.capacity = -1;
    out.set_rate = true;       out.sample_rate = 44100;
    out.set_sharing = true;    out.sharing = AAUDIO_SHARING_MODE_SHARED;
    out.set_perf = true;       out.perf = AAUDIO_PERFORMANCE_MODE_POWER_SAVING;
    out.set_buffer_size = true; out.buffer_size = 1000;
    aaudio_host::set_grant_overrides(AAUDIO_DIRECTION_OUTPUT, out);
    aaudio_host::GrantOverrides in;
    in.set_burst = true; in.burst = -7;
    in.set_format = true; in.format = AAUDIO_FORMAT_PCM_I16;
    aaudio_host::set_grant_overrides(AAUDIO_DIRECTION_INPUT, in);

    OpenResult o = open_stream([](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setSampleRate(b, 48000);
        AAudioStreamBuilder_setSharingMode(b, AAUDIO_SHARING_MODE_EXCLUSIVE);
        AAudioStreamBuilder_setPerformanceMode(b, AAUDIO_PERFORMANCE_MODE_LOW_LATENCY);
    });
    ASSERT_EQ(o.result, AAUDIO_OK);
    EXPECT_EQ(AAudioStream_getFramesPerBurst(o.stream), 0);
    EXPECT_EQ(AAudioStream_getBufferCapacityInFrames(o.stream), -1);
    EXPECT_EQ(AAudioStream_getSampleRate(o.stream), 44100);
    EXPECT_EQ(AAudioStream_getSharingMode(o.stream), AAUDIO_SHARING_MODE_SHARED);
    EXPECT_EQ(AAudioStream_getPerformanceMode(o.stream), AAUDIO_PERFORMANCE_MODE_POWER_SAVING);
    // The overridden size stands although the capacity is -1, so it is not clamped as a size set
    // through the API would be.
    EXPECT_EQ(AAudioStream_getBufferSizeInFrames(o.stream), 1000);
    EXPECT_EQ(AAudioStream_getFormat(o.stream), AAUDIO_FORMAT_PCM_FLOAT);  // input override only

    OpenResult i = open_stream([](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDirection(b, AAUDIO_DIRECTION_INPUT);
        AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_FLOAT);
    });
    ASSERT_EQ(i.result, AAUDIO_OK);
    EXPECT_EQ(AAudioStream_getFramesPerBurst(i.stream), -7);
    EXPECT_EQ(AAudioStream_getFormat(i.stream), AAUDIO_FORMAT_PCM_I16);
    // The rate of 44100 was overridden for output only, so input keeps the default.
    EXPECT_EQ(AAudioStream_getSampleRate(i.stream), 48000);

    // Unlike the overrides, which act when a stream is opened, this changes a stream that is
    // already open. Id 1 is the output stream, the first one opened in this test.
    ASSERT_TRUE(aaudio_host::set_burst(1, -3));
    EXPECT_EQ(AAudioStream_getFramesPerBurst(o.stream), -3);
    // The buffer size was 1000 until now. It has to follow the capacity down, or the stream would
    // report more buffer than it can hold.
    ASSERT_TRUE(aaudio_host::set_capacity(1, 512));
    EXPECT_EQ(AAudioStream_getBufferCapacityInFrames(o.stream), 512);
    EXPECT_EQ(AAudioStream_getBufferSizeInFrames(o.stream), 512);  // shrunk with the capacity

    // Clearing counts for streams opened from now on, in both directions; the new stream is back
    // to the engine's own burst and rate.
    aaudio_host::clear_grant_overrides();
    OpenResult plain = open_stream(nullptr);
    ASSERT_EQ(plain.result, AAUDIO_OK);
    EXPECT_EQ(AAudioStream_getFramesPerBurst(plain.stream), 192);
    EXPECT_EQ(AAudioStream_getSampleRate(plain.stream), 48000);
}

// An injected failure is used up by the calls it hits. After the given count the next open or
// start works again with no further reset.
TEST_F(Deterministic, InjectedOpenAndStartFailuresHitExactlyTheNextCount) {
    aaudio_host::fail_open(2, AAUDIO_ERROR_UNAVAILABLE);
    for (int k = 0; k < 2; ++k) {
        OpenResult o = open_stream(nullptr);
        EXPECT_EQ(o.result, AAUDIO_ERROR_UNAVAILABLE);
        EXPECT_EQ(o.stream, nullptr);
    }
    // The injected code may also be AAUDIO_OK. The open then reports success but leaves the stream
    // pointer null, a case that a caller checking only the result would miss.
    aaudio_host::fail_open(1, AAUDIO_OK);  // success without a stream
    OpenResult empty = open_stream(nullptr);
    EXPECT_EQ(empty.result, AAUDIO_OK);
    EXPECT_EQ(empty.stream, nullptr);

    OpenResult o = open_stream([](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDataCallback(b, silent_callback, nullptr);
    });
    ASSERT_EQ(o.result, AAUDIO_OK);
    EXPECT_EQ(aaudio_host::stream_id(o.stream), 1);  // failed opens take no id
    EXPECT_EQ(aaudio_host::stats().opened, 1u);

    // A failed start leaves the stream in the open state, so it cannot be pumped, and the same
    // handle can be started again.
    aaudio_host::fail_start(1, AAUDIO_ERROR_INTERNAL);
    EXPECT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_ERROR_INTERNAL);
    EXPECT_EQ(AAudioStream_getState(o.stream), AAUDIO_STREAM_STATE_OPEN);
    EXPECT_EQ(aaudio_host::pump(1, 192), -1);  // not started
    EXPECT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    EXPECT_EQ(AAudioStream_getState(o.stream), AAUDIO_STREAM_STATE_STARTED);
    EXPECT_EQ(aaudio_host::pump(1, 192), AAUDIO_CALLBACK_RESULT_CONTINUE);

    aaudio_host::StreamInfo info;
    ASSERT_TRUE(aaudio_host::stream_info(1, &info));
    // The refused start is counted as a request as well, which makes two. The pump that returned
    // -1 ran no callback, so only one is counted.
    EXPECT_EQ(info.start_requests, 2u);
    EXPECT_EQ(info.callbacks, 1u);
}

// Writes frame index + channel / 10 into every sample and stops after `stop_after` calls.
struct RampWriter {
    int calls = 0;
    // Far more calls than these tests make, so the callback keeps going unless a test lowers it.
    int stop_after = 1000;
    // Has to match the channel count the stream was granted, because it sets how many samples are
    // written for each frame.
    int32_t channels = 2;
    static aaudio_data_callback_result_t cb(AAudioStream*, void* user, void* data, int32_t n) {
        auto* self = static_cast<RampWriter*>(user);
        auto* out = static_cast<float*>(data);
        // The frame index starts at 0 in every callback, so the ramp does not run on from one pump
        // to the next.
        for (int32_t f = 0; f < n; ++f)
            for (int32_t c = 0; c < self->channels; ++c)
                out[f * self->channels + c] = static_cast<float>(f) + 0.1f * static_cast<float>(c);
        // Counts the current call first: with stop_after at 2 the first call returns CONTINUE and
        // the second returns STOP.
        return ++self->calls >= self->stop_after ? AAUDIO_CALLBACK_RESULT_STOP
                                                 : AAUDIO_CALLBACK_RESULT_CONTINUE;
    }
};

// Follows one stream through open, started, stopped by its callback, started again and stopped by
// request. Pump returns the callback's result, or -1 when the stream is not running and no
// callback was made.
TEST_F(Deterministic, PumpRunsOutputCallbacksAndStopResultEndsThem) {
    RampWriter w;
    w.stop_after = 2;
    OpenResult o = open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDataCallback(b, RampWriter::cb, &w);
    });
    ASSERT_EQ(o.result, AAUDIO_OK);
    EXPECT_EQ(aaudio_host::pump(1, 64), -1);  // open, not started: nothing runs
    EXPECT_EQ(w.calls, 0);
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);

    std::vector<uint8_t> out;
    EXPECT_EQ(aaudio_host::pump(1, 64, &out), AAUDIO_CALLBACK_RESULT_CONTINUE);
    // Pump hands back the raw bytes the callback wrote: 64 frames of two float channels are 512
    // bytes.
    ASSERT_EQ(out.size(), 64u * 2 * sizeof(float));
    const float* f = reinterpret_cast<const float*>(out.data());
    EXPECT_FLOAT_EQ(f[0], 0.0f);
    EXPECT_FLOAT_EQ(f[1], 0.1f);
    // The last sample of the buffer, frame 63 in the second channel: 63 + 0.1.
    EXPECT_FLOAT_EQ(f[63 * 2 + 1], 63.1f);

    EXPECT_EQ(aaudio_host::pump(1, 10), AAUDIO_CALLBACK_RESULT_STOP);
    // The callback's STOP result alone moves the stream to stopped; no requestStop was made.
    EXPECT_EQ(AAudioStream_getState(o.stream), AAUDIO_STREAM_STATE_STOPPED);
    EXPECT_EQ(aaudio_host::pump(1, 10), -1);
    EXPECT_EQ(w.calls, 2);
    // The frames of the callback that returned STOP count too: 64 + 10. The refused pumps add
    // nothing.
    EXPECT_EQ(AAudioStream_getFramesWritten(o.stream), 74);

    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);  // a restart runs again
    // The writer has already counted 2 calls, so with the old limit the next call would return
    // STOP again. Raising it after the start is early enough, since callbacks run only when the
    // test pumps.
    w.stop_after = 1000;
    EXPECT_EQ(aaudio_host::pump(1, 10), AAUDIO_CALLBACK_RESULT_CONTINUE);
    EXPECT_EQ(AAudioStream_requestStop(o.stream), AAUDIO_OK);
    EXPECT_EQ(aaudio_host::pump(1, 10), -1);
    aaudio_host::StreamInfo info;
    ASSERT_TRUE(aaudio_host::stream_info(1, &info));
    // The pumps of 64, 10 and 10 frames that ran. Only the explicit requestStop counts as a stop
    // request below, not the STOP result from before.
    EXPECT_EQ(info.callbacks, 3u);
    EXPECT_EQ(info.stop_requests, 1u);
    EXPECT_EQ(info.state, aaudio_host::StreamState::stopped);
}

// Keeps the samples of the latest callback only, as each call replaces what the one before left.
struct CaptureReader {
    std::vector<int16_t> got;
    static aaudio_data_callback_result_t cb(AAudioStream* s, void* user, void* data, int32_t n) {
        auto* self = static_cast<CaptureReader*>(user);
        const auto* in = static_cast<const int16_t*>(data);
        // The count n is in frames, so the end of the interleaved data is n times the channels.
        self->got.assign(in, in + n * AAudioStream_getChannelCount(s));
        return AAUDIO_CALLBACK_RESULT_CONTINUE;
    }
};

TEST_F(Deterministic, PumpHandsCaptureSamplesToInputCallbacks) {
    CaptureReader r;
    OpenResult o = open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDirection(b, AAUDIO_DIRECTION_INPUT);
        AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_I16);
        AAudioStreamBuilder_setChannelCount(b, 1);
        AAudioStreamBuilder_setDataCallback(b, CaptureReader::cb, &r);
    });
    ASSERT_EQ(o.result, AAUDIO_OK);
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    // Includes the lowest 16-bit value, which must arrive unchanged like the others.
    const int16_t samples[4] = {1, -2, 3000, -32768};
    // The third argument would collect output and is null here; the fourth holds the samples to be
    // captured, four frames of one channel.
    EXPECT_EQ(aaudio_host::pump(1, 4, nullptr, samples), AAUDIO_CALLBACK_RESULT_CONTINUE);
    EXPECT_EQ(r.got, std::vector<int16_t>(samples, samples + 4));
    // Without samples the callback still runs and is given silence, three zeros here, not what was
    // left from the pump before.
    EXPECT_EQ(aaudio_host::pump(1, 3), AAUDIO_CALLBACK_RESULT_CONTINUE);
    EXPECT_EQ(r.got, std::vector<int16_t>(3, 0));
    // Silent frames count as read as well: 4 + 3.
    EXPECT_EQ(AAudioStream_getFramesRead(o.stream), 7);
}

// Records what the error callback got and which thread it ran on. The thread id is not atomic; the
// test reads it only after raise_error has returned, when the callback is over.
struct ErrorSeen {
    std::atomic<int> calls{0};
    std::atomic<aaudio_result_t> code{0};
    std::thread::id thread;
    static void cb(AAudioStream*, void* user, aaudio_result_t code) {
        auto* self = static_cast<ErrorSeen*>(user);
        self->thread = std::this_thread::get_id();
        self->code = code;
        self->calls++;
    }
};

TEST_F(Deterministic, RaiseErrorDeliversOnTheErrorThreadAndWaits) {
    ErrorSeen e;
    OpenResult o = open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setErrorCallback(b, ErrorSeen::cb, &e);
    });
    // Takes id 2, as a stream without an error callback for the check below.
    OpenResult no_cb = open_stream(nullptr);
    ASSERT_EQ(o.result, AAUDIO_OK);
    ASSERT_EQ(no_cb.result, AAUDIO_OK);

    EXPECT_TRUE(aaudio_host::raise_error(1, AAUDIO_ERROR_DISCONNECTED));
    EXPECT_EQ(e.calls.load(), 1);  // raise_error returned after the callback
    EXPECT_EQ(e.code.load(), AAUDIO_ERROR_DISCONNECTED);
    // The callback must not run on the thread that raised the error, though that thread waits for
    // it.
    EXPECT_NE(e.thread, std::this_thread::get_id());
    EXPECT_FALSE(aaudio_host::raise_error(2, AAUDIO_ERROR_DISCONNECTED));  // no error callback
    EXPECT_FALSE(aaudio_host::raise_error(99, AAUDIO_ERROR_DISCONNECTED));

    ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
    // After the close nobody is told: the call returns false and the count stays at 1.
    EXPECT_FALSE(aaudio_host::raise_error(1, AAUDIO_ERROR_TIMEOUT));
    EXPECT_EQ(e.calls.load(), 1);
}

TEST_F(Deterministic, XrunCountOnlyGrows) {
    OpenResult o = open_stream(nullptr);
    ASSERT_EQ(o.result, AAUDIO_OK);
    EXPECT_EQ(AAudioStream_getXRunCount(o.stream), 0);
    EXPECT_TRUE(aaudio_host::add_xruns(1, 5));
    EXPECT_TRUE(aaudio_host::add_xruns(1, 2));
    // A negative amount is refused as a whole, so the total stays 5 + 2 = 7.
    EXPECT_FALSE(aaudio_host::add_xruns(1, -4));
    EXPECT_EQ(AAudioStream_getXRunCount(o.stream), 7);
}

// The deterministic engine has no clock that moves the timestamp. It is readable only while the
// stream is started and once the test has set one, and it keeps its value through a stop and a
// restart.
TEST_F(Deterministic, TimestampIsWhatTheTestSetWhileStarted) {
    OpenResult o = open_stream([](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDataCallback(b, silent_callback, nullptr);
    });
    ASSERT_EQ(o.result, AAUDIO_OK);
    int64_t pos = -1, t = -1;
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    EXPECT_EQ(AAudioStream_getTimestamp(o.stream, CLOCK_MONOTONIC, &pos, &t), AAUDIO_ERROR_INVALID_STATE)
        << "none set yet";
    // Sets the result the getter returns together with the position and time it fills in.
    ASSERT_TRUE(aaudio_host::set_timestamp(1, AAUDIO_OK, 960, 123'456'789));
    EXPECT_EQ(AAudioStream_getTimestamp(o.stream, CLOCK_MONOTONIC, &pos, &t), AAUDIO_OK);
    EXPECT_EQ(pos, 960);
    EXPECT_EQ(t, 123'456'789);
    // Pumped callbacks do not move it: the test owns it.
    ASSERT_EQ(aaudio_host::pump(1, 192), AAUDIO_CALLBACK_RESULT_CONTINUE);
    EXPECT_EQ(AAudioStream_getTimestamp(o.stream, CLOCK_MONOTONIC, &pos, &t), AAUDIO_OK);
    EXPECT_EQ(pos, 960);
    // Wrong arguments are refused even though a timestamp is set: another clock and a null pointer
    // each have their own code.
    EXPECT_EQ(AAudioStream_getTimestamp(o.stream, CLOCK_REALTIME, &pos, &t), AAUDIO_ERROR_ILLEGAL_ARGUMENT);
    EXPECT_EQ(AAudioStream_getTimestamp(o.stream, CLOCK_MONOTONIC, nullptr, &t), AAUDIO_ERROR_NULL);

    // Not while stopped; the same one again after a restart, stale as it is.
    ASSERT_EQ(AAudioStream_requestStop(o.stream), AAUDIO_OK);
    EXPECT_EQ(AAudioStream_getTimestamp(o.stream, CLOCK_MONOTONIC, &pos, &t), AAUDIO_ERROR_INVALID_STATE);
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    // Cleared so that the values left from the earlier calls cannot satisfy the checks below.
    pos = t = 0;
    EXPECT_EQ(AAudioStream_getTimestamp(o.stream, CLOCK_MONOTONIC, &pos, &t), AAUDIO_OK);
    EXPECT_EQ(pos, 960);
    EXPECT_EQ(t, 123'456'789);

    // A failing call returns the code set.
    ASSERT_TRUE(aaudio_host::set_timestamp(1, AAUDIO_ERROR_DISCONNECTED));
    EXPECT_EQ(AAudioStream_getTimestamp(o.stream, CLOCK_MONOTONIC, &pos, &t), AAUDIO_ERROR_DISCONNECTED);

    ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
    EXPECT_FALSE(aaudio_host::set_timestamp(1, AAUDIO_OK, 0, 0)) << "closed";
    EXPECT_FALSE(aaudio_host::set_timestamp(99, AAUDIO_OK, 0, 0)) << "unknown";
}

// A closed handle stays recognisable. Calls on it give an error code or the closed state, raise
// the misuse count and write one line to stderr each.
TEST_F(Deterministic, CallsOnAClosedStreamAreCountedAsMisuseAndNeverCrash) {
    OpenResult o = open_stream([](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDataCallback(b, silent_callback, nullptr);
    });
    ASSERT_EQ(o.result, AAUDIO_OK);
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    // Closing a stream that is still started is proper use, so the misuse count must still be 0
    // after it.
    ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
    EXPECT_EQ(aaudio_host::stats().closed, 1u);
    EXPECT_EQ(aaudio_host::stats().misuse, 0u);

    ::testing::internal::CaptureStderr();
    EXPECT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_ERROR_INVALID_HANDLE);
    EXPECT_EQ(AAudioStream_requestStop(o.stream), AAUDIO_ERROR_INVALID_HANDLE);
    EXPECT_EQ(AAudioStream_setBufferSizeInFrames(o.stream, 100), AAUDIO_ERROR_INVALID_HANDLE);
    EXPECT_EQ(AAudioStream_getXRunCount(o.stream), AAUDIO_ERROR_INVALID_HANDLE);
    // Reports the closed state in place of an error code, but is counted as misuse like the other
    // five calls.
    EXPECT_EQ(AAudioStream_getState(o.stream), AAUDIO_STREAM_STATE_CLOSED);
    EXPECT_EQ(AAudioStream_close(o.stream), AAUDIO_ERROR_INVALID_HANDLE);
    std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(aaudio_host::stats().misuse, 6u);
    EXPECT_NE(err.find("AAudioStream_requestStart called on closed stream 1"), std::string::npos) << err;
    EXPECT_NE(err.find("AAudioStream_close called on closed stream 1"), std::string::npos) << err;
    // One line for each of the six calls, so a repeated mistake is not folded into a single
    // message.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 6) << err;
    EXPECT_EQ(aaudio_host::pump(1, 10), -1);

    // The handle is never handed out again.
    OpenResult next = open_stream(nullptr);
    ASSERT_EQ(next.result, AAUDIO_OK);
    // If the handle were used again, calls through the old pointer would reach the new stream and
    // could not be told from proper ones.
    EXPECT_NE(next.stream, o.stream);
    EXPECT_EQ(AAudioStream_getState(o.stream), AAUDIO_STREAM_STATE_CLOSED);
    EXPECT_EQ(AAudio_convertResultToText(AAUDIO_ERROR_INVALID_HANDLE),
              std::string("AAUDIO_ERROR_INVALID_HANDLE"));
}

// Holds a data callback until the test lets go. The flag `entered` tells the test that the
// callback is inside, and `release` lets it return.
struct Blocker {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    static aaudio_data_callback_result_t cb(AAudioStream*, void* user, void*, int32_t) {
        auto* self = static_cast<Blocker*>(user);
        self->entered = true;
        while (!self->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return AAUDIO_CALLBACK_RESULT_CONTINUE;
    }
};

// Three threads take part: one is held inside the callback, one closes the stream, and the test
// thread watches both and lets the callback go.
TEST_F(Deterministic, CloseWaitsForAPumpedCallbackOnAnotherThread) {
    Blocker blk;
    OpenResult o = open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDataCallback(b, Blocker::cb, &blk);
    });
    ASSERT_EQ(o.result, AAUDIO_OK);
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    // Pumping needs its own thread, because pump does not return until the callback does and only
    // the test thread can release it.
    std::thread pumper([] { aaudio_host::pump(1, 16); });
    // Waiting for the callback to be entered makes sure that the close below meets a running
    // callback and not one that has yet to start.
    ASSERT_TRUE(aaudio_test::wait_until([&] { return blk.entered.load(); }));
    EXPECT_EQ(AAudioStream_requestStop(o.stream), AAUDIO_OK);  // does not wait
    std::atomic<bool> closed{false};
    // The close is expected to block. Made on the test thread it would never come back, since the
    // release below could not be reached.
    std::thread closer([&] {
        AAudioStream_close(o.stream);
        closed = true;
    });
    // While the callback is held, close cannot have returned.
    EXPECT_FALSE(aaudio_test::wait_until([&] { return closed.load(); },
                                         std::chrono::milliseconds(200)));
    // Has to come before the joins: both threads wait for the callback to return, the pumper
    // inside it and the closer in its close.
    blk.release = true;
    closer.join();
    pumper.join();
    EXPECT_TRUE(closed.load());
}

}  // namespace
