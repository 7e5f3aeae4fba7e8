// SPDX-License-Identifier: MIT
// pa_create_aaudio_stream(): what the builder asks for, how the device buffer
// is sized from buffer_frames, the burst and the capacity, and its failures.
#include "module_unit_fixture.h"

#include <optional>

namespace {

struct SizingCase {
    const char* name;
    std::optional<int32_t> burst;        // reported burst (engine default 192)
    std::optional<int32_t> capacity;     // reported capacity (engine default 16 bursts)
    std::optional<int32_t> engine_size;  // buffer size in force right after open
    int32_t buffer_frames;               // the module argument as pa__init() kept it
    int32_t expected_buffer_size;        // the record's buffer_size after set-up
    int32_t expected_engine_size;        // what the stream's buffer is afterwards
};

const SizingCase kSizing[] = {
    {"auto_is_two_bursts", {}, {}, {}, 0, 384, 384},
    {"auto_follows_the_burst", 240, 4800, {}, 0, 480, 480},
    {"explicit_size", {}, {}, {}, 1000, 1000, 1000},
    {"explicit_size_above_capacity_asks_for_capacity", {}, 2000, {}, 5000, 2000, 2000},
    {"auto_size_above_capacity_asks_for_capacity", 192, 300, {}, 0, 300, 300},
    // No usable burst and no buffer_frames: nothing is set, the record keeps
    // what the stream reports.
    {"zero_burst_keeps_reported_size", 0, {}, 700, 0, 700, 700},
    {"negative_burst_keeps_reported_size", -4, {}, 500, 0, 500, 500},
    {"negative_reported_size_is_recorded_as_zero", 0, {}, -1, 0, 0, -1},
    // Capacity 0 or below does not cap the request; a size the device
    // refuses or trims is recorded as granted (or as asked when refused).
    {"unknown_capacity_does_not_cap", {}, 0, {}, 2500, 2500, 2500},
    {"explicit_size_with_zero_burst", 0, {}, 700, 900, 900, 900},
};

class StreamSizing : public ModuleUnitTest, public ::testing::WithParamInterface<SizingCase> {};

TEST_P(StreamSizing, InitialBufferSize) {
    const SizingCase& c = GetParam();
    aaudio_host::GrantOverrides g;
    if (c.burst) { g.set_burst = true; g.burst = *c.burst; }
    if (c.capacity) { g.set_capacity = true; g.capacity = *c.capacity; }
    if (c.engine_size) { g.set_buffer_size = true; g.buffer_size = *c.engine_size; }
    aaudio_host::set_grant_overrides(AAUDIO_DIRECTION_OUTPUT, g);

    init_record();
    u_.buffer_frames = c.buffer_frames;
    ASSERT_EQ(create_stream(), 0);

    EXPECT_EQ(u_.buffer_size, c.expected_buffer_size);
    EXPECT_EQ(stream_info().buffer_size, c.expected_engine_size);
    EXPECT_EQ(u_.burst, c.burst.value_or(192));
    EXPECT_EQ(u_.xruns_seen, 0);

    char line[160];
    snprintf(line, sizeof line, "aaudio-sink: perf_mode=12 adaptive=1 burst=%d cap=%d init_buf=%d", u_.burst,
             u_.capacity, c.expected_buffer_size);
    EXPECT_NE(log_text().find(line), std::string::npos) << log_text();
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamSizing, ::testing::ValuesIn(kSizing),
                         [](const auto& info) { return std::string(info.param.name); });

struct RequestCase {
    const char* name;
    pa_sample_format_t format;
    uint32_t rate;
    int32_t perf_mode;
    aaudio_format_t expected_format;
    size_t expected_frame_size;
};

const RequestCase kRequests[] = {
    {"s16_low_latency", PA_SAMPLE_S16LE, 48000, AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, AAUDIO_FORMAT_PCM_I16, 4},
    {"float_power_saving", PA_SAMPLE_FLOAT32LE, 44100, AAUDIO_PERFORMANCE_MODE_POWER_SAVING, AAUDIO_FORMAT_PCM_FLOAT, 8},
    {"s16_none", PA_SAMPLE_S16LE, 96000, AAUDIO_PERFORMANCE_MODE_NONE, AAUDIO_FORMAT_PCM_I16, 4},
};

class StreamRequest : public ModuleUnitTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(StreamRequest, BuilderAsksForTheSinkFormatAndLeavesTheRestToAAudio) {
    const RequestCase& c = GetParam();
    init_record(c.format, c.rate);
    u_.perf_mode = c.perf_mode;
    ASSERT_EQ(create_stream(), 0);

    aaudio_host::StreamInfo info = stream_info();
    EXPECT_EQ(info.direction, AAUDIO_DIRECTION_OUTPUT);
    EXPECT_EQ(info.req_format, c.expected_format);
    EXPECT_EQ(info.req_sample_rate, static_cast<int32_t>(c.rate));
    EXPECT_EQ(info.req_channels, 2);
    EXPECT_EQ(info.req_perf, c.perf_mode);
    EXPECT_EQ(info.req_sharing, AAUDIO_SHARING_MODE_SHARED);
    EXPECT_TRUE(info.has_data_callback);
    EXPECT_TRUE(info.has_error_callback);  // a lost stream is replaced
    // Opened, not started: the sink's state hook starts it.
    EXPECT_EQ(info.state, aaudio_host::StreamState::open);
    EXPECT_EQ(info.start_requests, 0u);
    EXPECT_EQ(u_.frame_size, c.expected_frame_size);
    EXPECT_EQ(u_.builder, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Cases, StreamRequest, ::testing::ValuesIn(kRequests),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModuleUnitTest, FailedOpenReportsAndLeavesNothingOpen) {
    aaudio_host::fail_open(1, AAUDIO_ERROR_UNAVAILABLE);
    init_record();
    EXPECT_EQ(create_stream(), -1);
    EXPECT_EQ(u_.stream, nullptr);
    EXPECT_EQ(u_.builder, nullptr);
    EXPECT_EQ(aaudio_host::stats().opened, 0u);
    EXPECT_NE(log_text().find("AAudioStreamBuilder_openStream() failed."), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("aaudio-sink: perf_mode="), std::string::npos);
}

}  // namespace
