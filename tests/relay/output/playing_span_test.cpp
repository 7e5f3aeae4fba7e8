// SPDX-License-Identifier: MIT
// The playing span on the deterministic engine: callbacks before the client's
// first frame and after its drain (CTL_DRAINING) find the ring dry and count
// no underrun, grow no target and act on no xrun; a write after the drain
// counts again. The status snapshot shows the drain.
#include <string>
#include <vector>

#include "relay_fixture.h"
#include "output/playing_span.h"
#include "status/status_snapshot.h"

namespace {

using namespace relay_test;

constexpr int32_t BURST = 192;
constexpr int64_t CALLBACK_GAP = 4000000;  // one burst at 48 kHz

enum class Op {
    cb,        // a callbacks of one burst, nothing written before them
    write,     // the client writes a frames
    drain,     // the client's CTL_DRAINING
    xrun,      // the device reports a xruns
    expect,    // underruns == a, target == b, device buffer == c, draining == d
};

struct Step {
    Op op;
    int64_t a = 0, b = 0, c = 0, d = 0;
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

const std::vector<Case> kCases = {
    {"before the first frame nothing counts",
     {{Op::cb, 5}, {Op::xrun, 1}, {Op::cb, 1}, {Op::expect, 0, 384, 576, 0},
      // the first frames, short of a burst: from here a dry ring is an underrun
      {Op::write, 100}, {Op::cb, 1}, {Op::expect, 1, 576, 576, 0},
      {Op::cb, 1}, {Op::expect, 2, 768, 576, 0}}},
    {"after the drain nothing counts",
     {{Op::write, 400}, {Op::cb, 1}, {Op::expect, 0, 384, 576, 0},
      {Op::drain}, {Op::expect, 0, 384, 576, 1},
      // 208 queued: one whole burst, then 16 frames, then a dry ring
      {Op::cb, 2}, {Op::xrun, 1}, {Op::cb, 5}, {Op::expect, 0, 384, 576, 1}}},
    {"a write after the drain counts again",
     {{Op::write, 400}, {Op::drain}, {Op::cb, 4}, {Op::expect, 0, 384, 576, 1},
      {Op::write, 300}, {Op::expect, 0, 384, 576, 1},  // seen by the next callback
      {Op::cb, 1}, {Op::expect, 0, 384, 576, 0},
      {Op::cb, 1}, {Op::expect, 1, 576, 576, 0},  // 108 of 192
      {Op::xrun, 1}, {Op::cb, 1}, {Op::expect, 2, 768, 768, 0},
      // and a second drain ends the counting again
      {Op::write, 50}, {Op::drain}, {Op::cb, 3}, {Op::expect, 2, 768, 768, 1}}},
    {"a drain before any frame",
     {{Op::drain}, {Op::cb, 3}, {Op::expect, 0, 384, 576, 1},
      {Op::write, 10}, {Op::cb, 1}, {Op::expect, 1, 576, 576, 0}}},
};

class PlayingSpan : public RelayTest {};

TEST_F(PlayingSpan, UnderrunsCountFromTheFirstFrameToTheDrain) {
    relay::verbose_log.store(true);
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        auto h = default_hello();
        h.id = 71;
        h.flags = relay::HELLO_FLAG_ADAPTIVE;
        relay::relay_client* c = open_client(h, /*listed=*/true);
        c->status_stage.store(2);
        const int id = id_of(c->stream.load());
        ASSERT_EQ(info_of(id).burst, BURST);
        const size_t lines_before = LogCapture::lines().size();
        float next = 1.0f;
        int n = 0;
        for (const Step& s : k.steps) {
            SCOPED_TRACE("step " + std::to_string(n++));
            switch (s.op) {
            case Op::cb:
                for (int64_t i = 0; i < s.a; ++i) {
                    FakeClock::advance(CALLBACK_GAP);
                    pump(id, BURST);
                }
                break;
            case Op::write:
                client_write(c->out_ring, static_cast<uint32_t>(s.a), next);
                next += static_cast<float>(s.a);
                break;
            case Op::drain: relay::playing_span_drain(c); break;
            case Op::xrun: ASSERT_TRUE(aaudio_host::add_xruns(id, static_cast<int32_t>(s.a))); break;
            case Op::expect: {
                EXPECT_EQ(c->out_ring->underruns.load(), static_cast<uint32_t>(s.a));
                EXPECT_EQ(c->out_ring->target_fill.load(), s.b);
                EXPECT_EQ(info_of(id).buffer_size, s.c);
                EXPECT_EQ(relay::playing_span_draining(c), s.d != 0);
                bool shown = false;
                for (const auto& snap : relay::snapshot_clients())
                    if (snap.serial == c->serial) shown = snap.draining;
                EXPECT_EQ(shown, s.d != 0) << "the status snapshot's draining";
                // Growth is logged (verbose): a line for every step up, none else.
                size_t grows = 0;
                auto all = LogCapture::lines();
                for (size_t i = lines_before; i < all.size(); ++i)
                    if (all[i].find("[71] ring grow") != std::string::npos) ++grows;
                EXPECT_EQ(grows, static_cast<size_t>((s.b - 384) / BURST));
                break;
            }
            }
        }
        drop_client(c);
    }
}

}  // namespace
