// SPDX-License-Identifier: MIT
// CTL_PAUSE_OUTPUT / CTL_RESUME_OUTPUT on the relay's side: a paused client's
// stream sleeps with its ring untouched, a callback that comes while the
// pause takes effect counts nothing, the stall watchdog leaves it alone, a
// replacement of it sleeps too, and the resume plays on where it stopped.
#include <vector>

#include "relay_fixture.h"
#include "reopen_wait.h"
#include "daemon/supervisor.h"
#include "worker/client_output_pause.h"

namespace {

using namespace relay_test;

constexpr int64_t SEC = 1000000000;

class OutputPause : public RelayTest {
protected:
    relay::relay_client* paused_client() {
        auto h = default_hello();
        h.id = 61;
        h.flags = relay::HELLO_FLAG_ADAPTIVE | relay::HELLO_FLAG_DECAY | relay::HELLO_FLAG_WATCHDOG;
        relay::relay_client* c = open_client(h, /*listed=*/true);
        client_write(c->out_ring, 384, 1.0f);
        EXPECT_EQ(pump(id_of(c->stream.load()), 192)[0], 1.0f);  // playing, frames 1 .. 192 gone
        EXPECT_EQ(relay::client_output_pause(c, true), AAUDIO_OK);
        return c;
    }
    static aaudio_stream_state_t state_of(relay::relay_client* c) { return AAudioStream_getState(c->stream.load()); }
};

TEST_F(OutputPause, ThePausedStreamSleepsAndCountsNothing) {
    relay::relay_client* c = paused_client();
    EXPECT_EQ(state_of(c), AAUDIO_STREAM_STATE_PAUSED);
    EXPECT_EQ(relay::client_output_pause(c, true), AAUDIO_OK) << "a second pause changes nothing";
    const uint32_t underruns = c->out_ring->underruns.load();
    const int32_t target = c->out_ring->target_fill.load();
    const uint32_t read = c->out_ring->read_index.load();

    // A callback that was on its way as the pause came, with more asked than
    // queued: silence, the ring as it was, nothing counted or grown.
    std::vector<float> audio(2 * 480, 7.0f);
    EXPECT_EQ(relay::playback_callback(c->stream.load(), c, audio.data(), 480), AAUDIO_CALLBACK_RESULT_CONTINUE);
    EXPECT_EQ(audio, std::vector<float>(2 * 480, 0.0f));
    EXPECT_EQ(c->out_ring->read_index.load(), read);
    EXPECT_EQ(c->out_ring->underruns.load(), underruns);
    EXPECT_EQ(c->out_ring->target_fill.load(), target);

    // Five seconds without a callback: the watchdog (one second) asks for nothing.
    for (int tick = 0; tick < 5; ++tick) {
        FakeClock::advance(SEC);
        relay::supervisor_tick();
    }
    EXPECT_EQ(c->reopens.load(), 0u);
    EXPECT_FALSE(LogCapture::contains("[61] reopen"));

    ASSERT_EQ(relay::client_output_pause(c, false), AAUDIO_OK);
    EXPECT_EQ(state_of(c), AAUDIO_STREAM_STATE_STARTED);
    std::vector<float> played = pump(id_of(c->stream.load()), 192);
    ASSERT_EQ(played.size(), 2u * 192);
    for (int i = 0; i < 192; ++i) ASSERT_EQ(played[2 * i], 193.0f + static_cast<float>(i)) << i;
    EXPECT_EQ(c->out_ring->underruns.load(), underruns);

    // Playing again, the watchdog watches again: a stream that makes no
    // callbacks for longer than its threshold is replaced.
    for (int tick = 0; tick < 3; ++tick) {
        FakeClock::advance(SEC);
        relay::supervisor_tick();
    }
    EXPECT_TRUE(LogCapture::contains("[61] reopen: data callback stalled"));
    test_support::wait_reopen_idle(c->reopen);
    drop_client(c);
}

TEST_F(OutputPause, AReplacementOfAPausedStreamSleepsToo) {
    relay::relay_client* c = paused_client();
    AAudioStream* old = c->stream.load();
    relay::output_reopen_request(c, "stream error");
    test_support::wait_reopen_idle(c->reopen);
    ASSERT_NE(c->stream.load(), old);
    EXPECT_EQ(state_of(c), AAUDIO_STREAM_STATE_PAUSED);
    ASSERT_EQ(relay::client_output_pause(c, false), AAUDIO_OK);
    std::vector<float> played = pump(id_of(c->stream.load()), 192);
    ASSERT_EQ(played.size(), 2u * 192);
    EXPECT_EQ(played[0], 193.0f);
    drop_client(c);
}

}  // namespace
