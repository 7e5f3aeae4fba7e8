// SPDX-License-Identifier: MIT
// sink_latency_usec(): the answer to PulseAudio's latency queries, from
// AAudio's timestamp of a presented frame and the frames rendered since the
// stream was opened, with the device buffer when there is no usable
// timestamp, and never negative.
#include "module_unit_fixture.h"

#include <cstdint>
#include <limits>

namespace {

constexpr int64_t kNow = 5'000'000'000'000;  // the query's CLOCK_MONOTONIC time, ns
constexpr int64_t kMs = 1'000'000;

struct LatencyCase {
    const char* name;
    uint32_t rate;
    bool set_timestamp;           // false: the engine has none (AAUDIO_ERROR_INVALID_STATE)
    aaudio_result_t result;       // what getTimestamp returns when set
    int64_t position_behind;      // frames_rendered - timestamp position
    int64_t presented_ago_ns;     // kNow - timestamp time
    int64_t started_ago_ns;       // kNow - the last start request
    uint64_t frames_rendered;
    int64_t expected_usec;
};

// A 384-frame device buffer: 8000 us at 48 kHz, 8707 us at 44.1 kHz.
const LatencyCase kCases[] = {
    {"no_timestamp_yet_is_the_buffer", 48000, false, AAUDIO_OK, 0, 0, 10 * kMs, 4800, 8000},
    {"failing_call_is_the_buffer", 48000, true, AAUDIO_ERROR_DISCONNECTED, 960, 0, 10 * kMs, 4800, 8000},
    // 960 frames (20 ms) after the presented one, which played 5 ms ago.
    {"timestamp_behind_the_write_position", 48000, true, AAUDIO_OK, 960, 5 * kMs, 10 * kMs, 4800, 15000},
    {"timestamp_at_the_write_position_is_now", 48000, true, AAUDIO_OK, 0, 0, 10 * kMs, 4800, 0},
    // An old timestamp of this start still places the frames rendered since.
    {"old_timestamp_of_this_start", 48000, true, AAUDIO_OK, 4800 + 960, 100 * kMs, 1000 * kMs, 48000, 20000},
    {"rate_of_the_sink", 44100, true, AAUDIO_OK, 441, 0, 10 * kMs, 4800, 10000},
    // Frames played before a stop say nothing about the ones since the start.
    {"timestamp_from_before_a_stop_is_the_buffer", 48000, true, AAUDIO_OK, 960, 50 * kMs, 2 * kMs, 9600, 8000},
    {"timestamp_from_before_a_stop_rate_44100", 44100, true, AAUDIO_OK, 960, 50 * kMs, 2 * kMs, 9600, 8707},
    // The device played past what was rendered (it ran dry): nothing queued.
    {"device_ahead_of_the_write_position_is_zero", 48000, true, AAUDIO_OK, -192, 1 * kMs, 10 * kMs, 4800, 0},
    {"presented_long_ago_is_zero_not_negative", 48000, true, AAUDIO_OK, 960, 60 * kMs, 1000 * kMs, 4800, 0},
    // Counters past 2^63: the distance between them is still 960 frames.
    {"position_wrapped_past_2_63", 48000, true, AAUDIO_OK, 960, 0, 10 * kMs,
     uint64_t(std::numeric_limits<int64_t>::max()) + 501, 20000},
    // A position hours away from what was rendered belongs to another stream.
    {"position_of_another_stream_is_the_buffer", 48000, true, AAUDIO_OK, int64_t(1) << 40, 0, 10 * kMs,
     uint64_t(1) << 41, 8000},
};

class LatencyQuery : public ModuleUnitTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(LatencyQuery, Answer) {
    const LatencyCase& c = GetParam();
    init_record(PA_SAMPLE_S16LE, c.rate);
    u_.buffer_frames = 384;
    ASSERT_EQ(create_stream(), 0);
    ASSERT_EQ(AAudioStream_getBufferSizeInFrames(u_.stream), 384);
    ASSERT_EQ(AAudioStream_requestStart(u_.stream), AAUDIO_OK);
    u_.frames_rendered = c.frames_rendered;
    u_.start_requested_ns = kNow - c.started_ago_ns;
    if (c.set_timestamp) {
        ASSERT_TRUE(aaudio_host::set_timestamp(stream_id(), c.result,
                                               int64_t(c.frames_rendered - uint64_t(c.position_behind)),
                                               kNow - c.presented_ago_ns));
    }
    EXPECT_EQ(sink_latency_usec(&u_, kNow), c.expected_usec);
}

INSTANTIATE_TEST_SUITE_P(Cases, LatencyQuery, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The fallback follows the buffer as it grows, at once.
TEST_F(ModuleUnitTest, FallbackFollowsBufferGrowth) {
    aaudio_host::GrantOverrides g;
    g.set_burst = true;
    g.burst = 192;
    aaudio_host::set_grant_overrides(AAUDIO_DIRECTION_OUTPUT, g);
    init_record(PA_SAMPLE_FLOAT32LE);
    ASSERT_EQ(create_stream(), 0);
    ASSERT_EQ(AAudioStream_requestStart(u_.stream), AAUDIO_OK);
    EXPECT_EQ(sink_latency_usec(&u_, kNow), 8000);
    ASSERT_TRUE(aaudio_host::add_xruns(stream_id(), 1));
    pellam_adapt_buffer(&u_);
    ASSERT_EQ(u_.buffer_size, 576);
    EXPECT_EQ(sink_latency_usec(&u_, kNow), 12000);
}

}  // namespace
