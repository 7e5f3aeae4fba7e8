// SPDX-License-Identifier: MIT
// Adaptive latency on the deterministic engine: the ring target, the device
// buffer's growth and decay with floor and backoff, and the heartbeat. The
// test owns the clock the step sees; callbacks are pumped one by one.
#include <string>
#include <vector>

#include "relay_fixture.h"

namespace {

using namespace relay_test;
using relay::relay_client;

constexpr int64_t MS = 1000000;
constexpr int32_t REQUEST = 192;       // frames per pumped callback
constexpr int64_t CALLBACK_GAP = 4 * MS;  // one 192-frame burst at 48 kHz
constexpr int64_t QUIET_GAP = 250 * MS;   // callbacks during quiet spans: well below the 500 ms resync

class AdaptiveBase : public RelayTest {
protected:
    relay_client* open(const relay::hello_msg& h) {
        c_ = open_client(h);
        id_ = id_of(c_->stream.load());
        return c_;
    }

    // One counted callback `gap` after the previous, with `fed` frames queued.
    void callback(uint32_t fed, int32_t requested = REQUEST, int64_t gap = CALLBACK_GAP) {
        FakeClock::advance(gap);
        if (fed) client_write(c_->out_ring, fed, 0.0f);
        pump(id_, requested);
    }
    // Fed callbacks every QUIET_GAP until `ns` have passed: time without xruns.
    void quiet(int64_t ns, int32_t requested = REQUEST) {
        for (int64_t t = 0; t < ns; t += QUIET_GAP) callback(static_cast<uint32_t>(requested), requested, QUIET_GAP);
    }

    int32_t ring_buffer() const { return c_->out_ring->device_buffer.load(); }
    int32_t stream_buffer() const { return info_of(id_).buffer_size; }

    relay_client* c_ = nullptr;
    int id_ = 0;
};

// ---- the worked example ------------------------------------------------------

class AdaptiveExample : public AdaptiveBase, public ::testing::WithParamInterface<bool> {
protected:
    struct Line {
        bool verbose_only;
        std::string text;
    };
    // The lines logged since the previous call are exactly `want` (those that
    // this run's log mode writes).
    void expect_lines(const std::vector<Line>& want) {
        std::vector<std::string> expected;
        for (auto& l : want)
            if (GetParam() || !l.verbose_only) expected.push_back(l.text);
        auto all = LogCapture::lines();
        std::vector<std::string> fresh(all.begin() + static_cast<long>(seen_), all.end());
        seen_ = all.size();
        EXPECT_EQ(fresh, expected);
    }
    void expect_buffer(int32_t frames) {
        EXPECT_EQ(stream_buffer(), frames);
        EXPECT_EQ(ring_buffer(), frames);
    }
    size_t seen_ = 0;
};

TEST_P(AdaptiveExample, GrowDecayFloorAndBackoff) {
    relay::verbose_log.store(GetParam());
    auto h = default_hello();
    h.flags = relay::HELLO_FLAG_ADAPTIVE | relay::HELLO_FLAG_DECAY;
    h.id = 4;
    open(h);
    ASSERT_EQ(info_of(id_).burst, 192);
    seen_ = LogCapture::lines().size();  // after the open line
    expect_buffer(576);

    // An xrun: one burst more.
    aaudio_host::add_xruns(id_, 1);
    callback(REQUEST);
    expect_buffer(768);
    expect_lines({{true, "[4] grow: buf 576 -> 768 frames (xruns 1)"}});

    // 10 s without xruns is not yet "more than" the quiet time.
    quiet(10000 * MS);
    expect_buffer(768);
    callback(REQUEST);
    expect_buffer(576);
    expect_lines({{true, "[4] decay: buf 768 -> 576 frames (floor 576)"}});

    // An xrun 2 s after that decay step: the step went too far.
    quiet(2000 * MS);
    aaudio_host::add_xruns(id_, 1);
    callback(REQUEST);
    expect_buffer(768);
    EXPECT_EQ(c_->decay_floor.load(), 768);
    EXPECT_EQ(c_->backoff.load(), 2u);
    expect_lines({{false, "[4] decay floor: 768 frames (16 ms) - not probing below it"}});

    // At the floor the decay stops probing.
    quiet(30000 * MS);
    expect_buffer(768);
    expect_lines({});

    // A later growth (long after the decay step) decays back to the floor only
    // after the doubled quiet time.
    aaudio_host::add_xruns(id_, 1);
    callback(REQUEST);
    expect_buffer(960);
    expect_lines({{true, "[4] grow: buf 768 -> 960 frames (xruns 3)"}});
    quiet(20000 * MS);
    expect_buffer(960);
    callback(REQUEST);
    expect_buffer(768);
    expect_lines({{true, "[4] decay: buf 960 -> 768 frames (floor 768)"}});
    quiet(60000 * MS);
    expect_buffer(768);
    EXPECT_EQ(c_->out_ring->target_fill.load(), 384);  // the ring never ran short
}

INSTANTIATE_TEST_SUITE_P(LogMode, AdaptiveExample, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Verbose" : "Quiet"; });

// ---- the rules, as scripts ---------------------------------------------------

enum class Op {
    cb,             // a callbacks, ring fed
    short_cb,       // one callback finding a frames (fewer than requested)
    request,        // callbacks from now on ask for a frames
    quiet,          // a ms of fed callbacks every 250 ms
    pause,          // the clock moves a ms, no callback
    xrun,           // the stream counts a more xruns
    set_size,       // the stream's buffer set to a frames behind the relay's back
    set_target,     // the ring's target_fill stored as a
    open_second,    // a second stream opened for the client but not made current
    cb_second,      // a callbacks of that second stream
    buffer,         // expect: stream buffer and ring device_buffer are a
    stream_buffer,  // expect: stream buffer is a
    target,         // expect: target_fill is a
    xruns_seen,     // expect
    floor,          // expect: decay_floor
    backoff,        // expect
    grew_now,       // expect: last_grow_ns is the time of the latest callback
    lines,          // expect: a lines since the open contain text ("" = every line)
};
struct Step {
    Op op;
    int64_t a = 0;
    const char* text = "";
};

struct Rule {
    const char* name;
    uint32_t flags;
    bool verbose = true;
    int32_t mbf = 0;
    uint32_t decay_quiet_ms = 0;
    uint32_t backoff_max = 0;
    bool set_burst = false;
    int32_t burst = 0;
    int32_t capacity = 0;  // granted capacity when > 0
    std::vector<Step> steps;
};

void PrintTo(const Rule& r, std::ostream* os) { *os << r.name; }

constexpr uint32_t ADAPTIVE = relay::HELLO_FLAG_ADAPTIVE;
constexpr uint32_t DECAY = relay::HELLO_FLAG_DECAY;

const Rule rules[] = {
    {.name = "AdaptiveOffOnlyHeartbeat", .flags = DECAY, .decay_quiet_ms = 1000,
     .steps = {{Op::short_cb, 0}, {Op::short_cb, 0}, {Op::target, 384},
      {Op::xrun, 3}, {Op::cb, 1}, {Op::buffer, 576}, {Op::xruns_seen, 0},
      {Op::set_size, 960}, {Op::quiet, 5000}, {Op::stream_buffer, 960},
      {Op::cb, 1000}, {Op::lines, 1, "] hb: cb=1000 "}, {Op::lines, 1, ""}}},

    {.name = "SeveralXrunsOneStep", .flags = ADAPTIVE,
     .steps = {{Op::xrun, 5}, {Op::cb, 1}, {Op::buffer, 768}, {Op::xruns_seen, 5},
      {Op::cb, 3}, {Op::buffer, 768},
      {Op::lines, 1, "[0] grow: buf 576 -> 768 frames (xruns 5)"}, {Op::lines, 1, "] grow:"}}},

    {.name = "MbfCapsTheGrowth", .flags = ADAPTIVE, .mbf = 700,
     .steps = {{Op::xrun, 1}, {Op::cb, 1}, {Op::buffer, 700},
      {Op::cb, 5}, {Op::xrun, 1}, {Op::cb, 1}, {Op::buffer, 700}, {Op::xruns_seen, 2}, {Op::grew_now},
      {Op::lines, 1, "[0] grow: buf 576 -> 700 frames (xruns 1)"},
      {Op::lines, 1, "[0] grow: buf 700 -> 700 frames (xruns 2)"}}},

    {.name = "MbfBelowBufferLeavesIt", .flags = ADAPTIVE, .mbf = 400,
     .steps = {{Op::buffer, 576}, {Op::cb, 3}, {Op::xrun, 1}, {Op::cb, 1}, {Op::buffer, 576}, {Op::xruns_seen, 1},
      {Op::grew_now}, {Op::lines, 1, "[0] grow: buf 576 -> 400 frames (xruns 1)"}}},

    {.name = "CapacityCapsTheGrowth", .flags = ADAPTIVE, .capacity = 672,
     .steps = {{Op::xrun, 1}, {Op::cb, 1}, {Op::buffer, 672},
      {Op::cb, 5}, {Op::xrun, 1}, {Op::cb, 1}, {Op::buffer, 672}, {Op::xruns_seen, 2}, {Op::grew_now},
      {Op::lines, 1, "[0] grow: buf 672 -> 672 frames (xruns 2)"}}},

    // 700 - 192 would be below the open size of 576.
    {.name = "DecayStopsAtTheOpenSize", .flags = ADAPTIVE | DECAY, .mbf = 700, .decay_quiet_ms = 1000,
     .steps = {{Op::xrun, 1}, {Op::cb, 1}, {Op::buffer, 700}, {Op::quiet, 1250}, {Op::buffer, 576},
      {Op::quiet, 5000}, {Op::buffer, 576}, {Op::lines, 1, "[0] decay: buf 700 -> 576 frames (floor 576)"}}},

    // Every growth within the window after the one decay step doubles the
    // backoff while it is below 5.
    {.name = "BackoffMaxFiveGives1248", .flags = ADAPTIVE | DECAY, .decay_quiet_ms = 1000, .backoff_max = 5,
     .steps = {{Op::xrun, 1}, {Op::cb, 1}, {Op::buffer, 768}, {Op::quiet, 1250}, {Op::buffer, 576}, {Op::backoff, 1},
      {Op::xrun, 1}, {Op::cb, 1}, {Op::backoff, 2}, {Op::floor, 768},
      {Op::xrun, 1}, {Op::cb, 1}, {Op::backoff, 4}, {Op::floor, 960},
      {Op::xrun, 1}, {Op::cb, 1}, {Op::backoff, 8}, {Op::floor, 1152},
      {Op::xrun, 1}, {Op::cb, 1}, {Op::backoff, 8}, {Op::floor, 1344}, {Op::buffer, 1344},
      {Op::lines, 4, "] decay floor: "}}},

    // At the cap the buffer cannot grow, yet the growth in the window still counts.
    {.name = "BackoffDoublesWhenFloorStays", .flags = ADAPTIVE | DECAY, .mbf = 768, .decay_quiet_ms = 1000,
     .steps = {{Op::xrun, 1}, {Op::cb, 1}, {Op::quiet, 1250}, {Op::buffer, 576},
      {Op::xrun, 1}, {Op::cb, 1}, {Op::buffer, 768}, {Op::floor, 768}, {Op::backoff, 2},
      {Op::xrun, 1}, {Op::cb, 1}, {Op::buffer, 768}, {Op::floor, 768}, {Op::backoff, 4},
      {Op::lines, 1, "] decay floor: "}}},

    {.name = "ZeroBurstStepsByRequestAndOneNoDecay", .flags = ADAPTIVE | DECAY, .decay_quiet_ms = 1000, .set_burst = true,
     .steps = {{Op::request, 100}, {Op::target, 384}, {Op::short_cb, 30}, {Op::target, 484},
      {Op::xrun, 1}, {Op::cb, 1}, {Op::buffer, 577}, {Op::quiet, 5000}, {Op::buffer, 577},
      {Op::lines, 1, "[0] ring grow: target 384 -> 484 frames (short by 70)"}}},

    {.name = "NegativeBurstLikeZero", .flags = ADAPTIVE | DECAY, .decay_quiet_ms = 1000, .set_burst = true, .burst = -1,
     .steps = {{Op::short_cb, 1}, {Op::target, 576}, {Op::xrun, 1}, {Op::cb, 1}, {Op::buffer, 577},
      {Op::quiet, 5000}, {Op::buffer, 577}}},

    // Burst 500: the ring target starts at 1000 and the cap 4800 is not a whole number of steps.
    {.name = "TargetClimbsToTheCap", .flags = ADAPTIVE, .set_burst = true, .burst = 500,
     .steps = {{Op::target, 1000}, {Op::short_cb, 50}, {Op::target, 1500},
      {Op::short_cb, 0}, {Op::short_cb, 0}, {Op::short_cb, 0}, {Op::short_cb, 0}, {Op::short_cb, 0},
      {Op::short_cb, 0}, {Op::target, 4500}, {Op::short_cb, 0}, {Op::target, 4800},
      {Op::short_cb, 0}, {Op::short_cb, 0}, {Op::target, 4800}, {Op::cb, 1}, {Op::target, 4800},
      {Op::lines, 1, "[0] ring grow: target 1000 -> 1500 frames (short by 142)"},
      {Op::lines, 1, "[0] ring grow: target 4500 -> 4800 frames (short by 192)"},
      {Op::lines, 8, "] ring grow: "}}},

    {.name = "TargetAboveCapStays", .flags = ADAPTIVE,
     .steps = {{Op::set_target, 5000}, {Op::short_cb, 0}, {Op::short_cb, 0}, {Op::target, 5000},
      {Op::lines, 0, "] ring grow: "}}},

    // Grown at T; a 600 ms pause ending at T + 9.6 s, with xruns in it, starts
    // the quiet time over and those xruns cause no growth.
    {.name = "LongPauseRestartsTheQuietTime", .flags = ADAPTIVE | DECAY,
     .steps = {{Op::xrun, 1}, {Op::cb, 1}, {Op::buffer, 768}, {Op::quiet, 9000},
      {Op::xrun, 2}, {Op::pause, 600}, {Op::cb, 1}, {Op::buffer, 768}, {Op::xruns_seen, 3}, {Op::grew_now},
      {Op::quiet, 10000}, {Op::buffer, 768}, {Op::cb, 1}, {Op::buffer, 576},
      {Op::lines, 1, "] grow:"}, {Op::lines, 1, "] decay: "}}},

    {.name = "HeartbeatEveryThousandCountedCallbacks", .flags = ADAPTIVE,
     .steps = {{Op::cb, 999}, {Op::lines, 0, "] hb: "}, {Op::cb, 1},
      {Op::lines, 1, "[0] hb: cb=1000 buf=576 cap=4800 xruns=0 ring=192/384 under=0"},
      {Op::open_second}, {Op::cb_second, 1000}, {Op::lines, 1, "] hb: "},
      {Op::xrun, 2}, {Op::cb, 1000}, {Op::lines, 1, "[0] hb: cb=2000 buf=768 cap=4800 xruns=2 ring=192/384 under=0"},
      {Op::lines, 2, "] hb: "}}},

    {.name = "QuietModeWritesNoVerboseLines", .flags = ADAPTIVE | DECAY, .verbose = false, .decay_quiet_ms = 1000,
     .steps = {{Op::short_cb, 1}, {Op::target, 576}, {Op::xrun, 1}, {Op::cb, 1000}, {Op::quiet, 1250}, {Op::buffer, 576},
      {Op::lines, 0, ""}}},
};

class AdaptiveRules : public AdaptiveBase, public ::testing::WithParamInterface<Rule> {
protected:
    void TearDown() override {
        if (second_) AAudioStream_close(second_);
        AdaptiveBase::TearDown();
    }
    AAudioStream* second_ = nullptr;
};

TEST_P(AdaptiveRules, Holds) {
    const Rule& r = GetParam();
    relay::verbose_log.store(r.verbose);
    if (r.set_burst || r.capacity > 0) {
        aaudio_host::GrantOverrides g;
        g.set_burst = r.set_burst;
        g.burst = r.burst;
        g.set_capacity = r.capacity > 0;
        g.capacity = r.capacity;
        aaudio_host::set_grant_overrides(AAUDIO_DIRECTION_OUTPUT, g);
    }
    auto h = default_hello();
    h.flags = r.flags;
    h.mbf = r.mbf;
    h.decay_quiet_ms = r.decay_quiet_ms;
    h.backoff_max = r.backoff_max;
    open(h);
    const size_t open_lines = LogCapture::lines().size();

    int32_t requested = REQUEST;
    int n = 0;
    for (const Step& s : r.steps) {
        SCOPED_TRACE("step " + std::to_string(n++));
        switch (s.op) {
        case Op::cb:
            for (int64_t i = 0; i < s.a; ++i) callback(static_cast<uint32_t>(requested), requested);
            break;
        case Op::short_cb: callback(static_cast<uint32_t>(s.a), requested); break;
        case Op::request: requested = static_cast<int32_t>(s.a); break;
        case Op::quiet: quiet(s.a * MS, requested); break;
        case Op::pause: FakeClock::advance(s.a * MS); break;
        case Op::xrun: ASSERT_TRUE(aaudio_host::add_xruns(id_, static_cast<int32_t>(s.a))); break;
        case Op::set_size: AAudioStream_setBufferSizeInFrames(c_->stream.load(), static_cast<int32_t>(s.a)); break;
        case Op::set_target: c_->out_ring->target_fill.store(static_cast<int32_t>(s.a)); break;
        case Op::open_second: {
            std::atomic<AAudioStream*> fresh{nullptr};
            ASSERT_EQ(relay::output_open(c_, &fresh), AAUDIO_OK);
            second_ = fresh.load();
            break;
        }
        case Op::cb_second:
            for (int64_t i = 0; i < s.a; ++i) pump(id_of(second_), requested);
            break;
        case Op::buffer:
            EXPECT_EQ(stream_buffer(), s.a);
            EXPECT_EQ(ring_buffer(), s.a);
            break;
        case Op::stream_buffer: EXPECT_EQ(stream_buffer(), s.a); break;
        case Op::target: EXPECT_EQ(c_->out_ring->target_fill.load(), s.a); break;
        case Op::xruns_seen: EXPECT_EQ(c_->xruns_seen.load(), s.a); break;
        case Op::floor: EXPECT_EQ(c_->decay_floor.load(), s.a); break;
        case Op::backoff: EXPECT_EQ(c_->backoff.load(), static_cast<uint32_t>(s.a)); break;
        case Op::grew_now: EXPECT_EQ(c_->last_grow_ns.load(), FakeClock::now()); break;
        case Op::lines: {
            auto all = LogCapture::lines();
            int64_t count = 0;
            for (size_t i = open_lines; i < all.size(); ++i)
                if (all[i].find(s.text) != std::string::npos) ++count;
            EXPECT_EQ(count, s.a) << "lines containing \"" << s.text << "\"";
            break;
        }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Rules, AdaptiveRules, ::testing::ValuesIn(rules),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

using namespace relay_test;

// Regression: with a backoff_max above 2^31 the doubling wrapped to 0, which
// made the quiet time 0 (a decay step on every callback).
TEST_F(AdaptiveBase, BackoffDoublingSaturatesInsteadOfWrapping) {
    auto h = default_hello();
    h.flags = relay::HELLO_FLAG_ADAPTIVE | relay::HELLO_FLAG_DECAY;
    h.backoff_max = 0xFFFFFFFFu;
    open(h);
    callback(REQUEST);
    // A decay step just happened, and the multiplier is already at 2^31.
    c_->last_decay_ns.store(FakeClock::now());
    c_->backoff.store(0x80000000u);
    aaudio_host::add_xruns(id_, 1);
    callback(REQUEST);
    EXPECT_EQ(c_->backoff.load(), 0xFFFFFFFFu);
    // The next growth inside the window leaves it there.
    c_->last_decay_ns.store(FakeClock::now());
    aaudio_host::add_xruns(id_, 1);
    callback(REQUEST);
    EXPECT_EQ(c_->backoff.load(), 0xFFFFFFFFu);
}

}  // namespace
