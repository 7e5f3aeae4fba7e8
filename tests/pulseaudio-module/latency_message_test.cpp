// SPDX-License-Identifier: MIT
// Latency queries through PulseAudio's own path: pa_sink_get_latency() on the
// main thread sends PA_SINK_MESSAGE_GET_LATENCY to the sink's I/O thread,
// which answers from AAudio's timestamp and the frames rendered by the data
// callbacks; the fixed latency set at load stays as it was.
#include "in_process_module.h"

#include <gtest/gtest.h>

#include <time.h>

#include <cstdint>

namespace {

int64_t mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

class LatencyMessage : public ::testing::TestWithParam<pa_sample_format_t> {};

TEST_P(LatencyMessage, AnsweredOnTheIoThreadFromTimestampAndRenderedFrames) {
    InProcessModule m(GetParam(), "buffer_frames=384");
    ASSERT_GT(m.stream_id(), 0);
    pa_sink* sink = m.sink();
    ASSERT_TRUE(sink->flags & PA_SINK_LATENCY);
    EXPECT_FALSE(sink->flags & PA_SINK_DYNAMIC_LATENCY);
    EXPECT_EQ(pa_sink_get_fixed_latency(sink), 4000u) << "half the initial 8 ms buffer";

    // Started by pa_sink_put(); no timestamp yet: the whole buffer.
    EXPECT_EQ(pa_sink_get_latency(sink), 8000u);

    for (int i = 0; i < 10; ++i) ASSERT_EQ(aaudio_host::pump(m.stream_id(), 192), AAUDIO_CALLBACK_RESULT_CONTINUE);
    // 1920 frames rendered; the device presents frame 960 now: the last
    // rendered frame plays 20 ms from now, less the time the query takes.
    int64_t set_ns = mono_ns();
    ASSERT_TRUE(aaudio_host::set_timestamp(m.stream_id(), AAUDIO_OK, 960, set_ns));
    pa_usec_t latency = pa_sink_get_latency(sink);
    int64_t elapsed_usec = (mono_ns() - set_ns) / 1000 + 1;
    EXPECT_LE(latency, 20000u);
    EXPECT_GE(int64_t(latency), 20000 - elapsed_usec);

    // After a suspend and resume that timestamp describes frames played
    // before the stop: the buffer again until the device has a new one.
    ASSERT_EQ(pa_sink_suspend(sink, true, PA_SUSPEND_USER), 0);
    EXPECT_EQ(pa_sink_get_latency(sink), 0u) << "PulseAudio's own answer while suspended";
    ASSERT_EQ(pa_sink_suspend(sink, false, PA_SUSPEND_USER), 0);
    EXPECT_EQ(pa_sink_get_latency(sink), 8000u);

    // Growth after xruns shows at once; the fixed latency stays.
    ASSERT_TRUE(aaudio_host::add_xruns(m.stream_id(), 1));
    ASSERT_EQ(aaudio_host::pump(m.stream_id(), 192), AAUDIO_CALLBACK_RESULT_CONTINUE);
    EXPECT_EQ(pa_sink_get_latency(sink), 12000u);
    EXPECT_EQ(pa_sink_get_fixed_latency(sink), 4000u);

    // 2112 frames rendered by now; frame 2112 - 576 presented now: 12 ms.
    set_ns = mono_ns();
    ASSERT_TRUE(aaudio_host::set_timestamp(m.stream_id(), AAUDIO_OK, 2112 - 576, set_ns));
    latency = pa_sink_get_latency(sink);
    elapsed_usec = (mono_ns() - set_ns) / 1000 + 1;
    EXPECT_LE(latency, 12000u);
    EXPECT_GE(int64_t(latency), 12000 - elapsed_usec);
}

INSTANTIATE_TEST_SUITE_P(Formats, LatencyMessage, ::testing::Values(PA_SAMPLE_S16LE, PA_SAMPLE_FLOAT32LE),
                         [](const auto& info) {
                             return std::string(info.param == PA_SAMPLE_S16LE ? "s16" : "float");
                         });

}  // namespace
