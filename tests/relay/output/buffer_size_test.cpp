// SPDX-License-Identifier: MIT
// How output_open picks the device buffer size.
#include <gtest/gtest.h>

#include <climits>

#include "output/output_stream.h"

namespace {

struct SizeCase {
    int32_t ms, bf, burst, capacity, expect;
};

class BufferSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(BufferSize, Chosen) {
    const SizeCase& c = GetParam();
    EXPECT_EQ(relay::choose_buffer_frames(c.ms, c.bf, c.burst, c.capacity), c.expect)
        << "ms=" << c.ms << " bf=" << c.bf << " burst=" << c.burst << " cap=" << c.capacity;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BufferSize,
    ::testing::Values(SizeCase{10, 0, 192, 4800, 576},     // 480 raised to whole bursts
                      SizeCase{5, 0, 192, 4800, 384},      // 240 -> 384
                      SizeCase{0, 0, 192, 4800, 576},      // default 12 ms
                      SizeCase{0, 1000, 192, 4800, 1000},  // bf exactly, not whole bursts
                      SizeCase{5, 1000, 192, 4800, 384},   // ms wins over bf
                      SizeCase{0, 0, 240, 4800, 720},      // default with a 240 burst
                      SizeCase{0, 0, 0, 4800, 576},        // no burst: as computed
                      SizeCase{0, 0, -5, 4800, 576},
                      SizeCase{3, 0, 0, 4800, 144},
                      SizeCase{100, 0, 192, 3000, 3000},   // cut to capacity, not to bursts
                      SizeCase{0, 5000, 192, 3000, 3000},
                      SizeCase{-7, -1, 192, 4800, 576},    // negatives are "not given"
                      SizeCase{0, 0, 192, 0, 0},           // no capacity: nothing to set
                      // 32-bit products wrap as the protocol defines, without UB:
                      // 44739243 * 48 wraps to a negative size -> one burst.
                      SizeCase{44739243, 0, 192, 4800, 192},
                      SizeCase{INT_MAX, 0, 192, 1 << 30, 192},
                      // rounding up past INT32_MAX stays in range before the cut
                      SizeCase{44739242, 0, 192, 1 << 30, 1 << 30}));

TEST(MsToFrames, Wraps) {
    EXPECT_EQ(relay::ms_to_frames(20), 960);
    EXPECT_EQ(relay::ms_to_frames(-1), -48);
    EXPECT_EQ(relay::ms_to_frames(44739243), static_cast<int32_t>(44739243u * 48u));
}

}  // namespace
