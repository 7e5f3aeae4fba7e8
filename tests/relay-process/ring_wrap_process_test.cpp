// SPDX-License-Identifier: MIT
// A client whose ring indices pass 2^32 while it plays (after about 24.9
// hours at 48 kHz; here the client moves them there first): 12000 does not
// divide 2^32, so the slot sequence jumps back to 0 at the wrap, and every
// frame must still come out in order and bit-exact.
#include "pattern_client.h"
#include "relay_harness.h"

namespace {

using namespace relay_process;

struct WrapCase {
    const char* name;
    uint32_t start_index;
};

class RingWrap : public ::testing::TestWithParam<WrapCase> {};

TEST_P(RingWrap, PatternCrossesTheIndexWrapBitExact) {
    Relay relay;
    ASSERT_TRUE(relay.started()) << relay.log();
    PatternClient good;
    ASSERT_TRUE(good.start(relay.socket_path(), 1, GetParam().start_index)) << "could not move the ring indices";
    good.join();
    const bool late = good.was_late();
    const uint32_t read_index = good.raw().out.u32(ClientRing::READ_INDEX);
    EXPECT_EQ(read_index, GetParam().start_index + PatternClient::total) << "the relay did not play it all";
    good.raw().close();
    ASSERT_TRUE(relay.wait_log("[1] gone", 30s)) << relay.log();
    expect_pattern_intact(relay, 1, late);
}

INSTANTIATE_TEST_SUITE_P(Cases, RingWrap,
                         ::testing::Values(// 23923 frames before the wrap: not a whole number of 192-frame bursts, so a
                                           // burst of the relay straddles it.
                                           WrapCase{"WrapHalfWayThrough", 0xFFFFFFFFu - 23922},
                                           WrapCase{"WrapInTheFirstBlocks", 0xFFFFFF80u}),
                         [](const auto& i) { return std::string(i.param.name); });

}  // namespace
