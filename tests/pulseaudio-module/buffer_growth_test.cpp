// SPDX-License-Identifier: MIT
// pellam_adapt_buffer(): growth of the device buffer after xruns, one burst
// per callback at most, up to the limit, never back down.
#include "module_unit_fixture.h"

#include <optional>
#include <vector>

namespace {

struct Step {
    int32_t new_xruns;            // added to the stream's count before the callback
    int32_t expected_size;        // record and device after the callback
    int32_t expected_xruns_seen;
    const char* expected_log;     // the growth line this callback writes, or nullptr
};

struct GrowthCase {
    const char* name;
    int32_t burst;                 // reported by the device
    int32_t capacity;              // reported by the device
    int32_t buffer_frames;         // initial size asked for (0 = two bursts)
    int32_t max_buffer_frames;     // 0 = the capacity
    int32_t adaptive;
    std::vector<Step> steps;
};

const GrowthCase kGrowth[] = {
    {"one_burst_per_callback_up_to_capacity", 192, 960, 0, 0, 1,
     {{1, 576, 1, "aaudio-sink: grew buffer to 576 frames after 1 xruns"},
      {0, 576, 1, nullptr},
      {1, 768, 2, "aaudio-sink: grew buffer to 768 frames after 2 xruns"},
      {1, 960, 3, "aaudio-sink: grew buffer to 960 frames after 3 xruns"},
      {1, 960, 4, nullptr}}},
    // However many xruns arrived since the last look: one step, and the line
    // names the count now seen.
    {"burst_of_xruns_is_one_step", 192, 3072, 0, 0, 1,
     {{3, 576, 3, "aaudio-sink: grew buffer to 576 frames after 3 xruns"},
      {7, 768, 10, "aaudio-sink: grew buffer to 768 frames after 10 xruns"}}},
    {"last_step_stops_at_the_cap", 192, 3072, 960, 1000, 1,
     {{1, 1000, 1, "aaudio-sink: grew buffer to 1000 frames after 1 xruns"},
      {2, 1000, 3, nullptr}}},
    {"cap_above_capacity_means_capacity", 192, 1000, 960, 5000, 1,
     {{1, 1000, 1, "aaudio-sink: grew buffer to 1000 frames after 1 xruns"},
      {1, 1000, 2, nullptr}}},
    {"already_at_the_limit", 192, 3072, 768, 768, 1,
     {{4, 768, 4, nullptr}}},
    {"adaptive_off_never_looks", 192, 3072, 0, 0, 0,
     {{5, 384, 0, nullptr}, {5, 384, 0, nullptr}}},
    {"no_burst_never_grows", 0, 3072, 384, 0, 1,
     {{5, 384, 0, nullptr}}},
    {"negative_burst_never_grows", -192, 3072, 384, 0, 1,
     {{5, 384, 0, nullptr}}},
    // The limit is the capacity, 0 here: the xruns are seen, nothing grows.
    {"unknown_capacity_never_grows", 192, 0, 384, 2000, 1,
     {{5, 384, 5, nullptr}}},
};

class BufferGrowth : public ModuleUnitTest, public ::testing::WithParamInterface<GrowthCase> {};

TEST_P(BufferGrowth, Steps) {
    const GrowthCase& c = GetParam();
    aaudio_host::GrantOverrides g;
    g.set_burst = true;
    g.burst = c.burst;
    g.set_capacity = true;
    g.capacity = c.capacity;
    aaudio_host::set_grant_overrides(AAUDIO_DIRECTION_OUTPUT, g);

    init_record();
    u_.adaptive = c.adaptive;
    u_.buffer_frames = c.buffer_frames;
    u_.max_buffer_frames = c.max_buffer_frames;
    ASSERT_EQ(create_stream(), 0);

    for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        SCOPED_TRACE("step " + std::to_string(i));
        if (s.new_xruns) {
            ASSERT_TRUE(aaudio_host::add_xruns(stream_id(), s.new_xruns));
        }
        std::string before = log_text();

        pellam_adapt_buffer(&u_);

        EXPECT_EQ(u_.buffer_size, s.expected_size);
        EXPECT_EQ(stream_info().buffer_size, s.expected_size);
        EXPECT_EQ(u_.xruns_seen, s.expected_xruns_seen);
        std::string added = log_text().substr(before.size());
        if (s.expected_log) {
            EXPECT_NE(added.find(s.expected_log), std::string::npos) << added;
        } else {
            EXPECT_EQ(added.find("aaudio-sink: grew buffer"), std::string::npos) << added;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, BufferGrowth, ::testing::ValuesIn(kGrowth),
                         [](const auto& info) { return std::string(info.param.name); });

// A record whose buffer_size is 0 (the device reported nothing usable at
// set-up) never grows, even with a usable burst.
TEST_F(ModuleUnitTest, ZeroBufferSizeNeverGrows) {
    init_record();
    ASSERT_EQ(create_stream(), 0);
    u_.buffer_size = 0;
    ASSERT_TRUE(aaudio_host::add_xruns(stream_id(), 3));
    pellam_adapt_buffer(&u_);
    EXPECT_EQ(u_.buffer_size, 0);
    EXPECT_EQ(u_.xruns_seen, 0);
    EXPECT_EQ(stream_info().buffer_size, 384);
}

}  // namespace
