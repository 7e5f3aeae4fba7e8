// SPDX-License-Identifier: MIT
// Output streams: opening and sizing, the playback callback core, error
// callbacks and the reopen state machine.
#include <thread>

#include "relay_fixture.h"
#include "reopen_wait.h"

namespace {

using namespace relay_test;
using relay::relay_client;

class OutputStream : public RelayTest {
protected:
    static void wait_reopen_idle(relay_client* c) { test_support::wait_reopen_idle(c->reopen); }
    static bool wait_until_opened(size_t n) {
        for (int i = 0; i < 4000; ++i) {
            if (output_streams() >= n) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    static size_t output_streams() {
        size_t n = 0;
        for (auto& s : aaudio_host::streams())
            if (s.direction == AAUDIO_DIRECTION_OUTPUT) ++n;
        return n;
    }
};

TEST_F(OutputStream, OpenAsksForWhatTheClientWantsAndResetsTheRing) {
    auto h = default_hello();
    h.flags = relay::HELLO_FLAG_EXCLUSIVE;
    h.perf = 1;
    h.maxms = 40;
    h.id = 7;
    relay_client* c = open_client(h);
    auto s = info_of(id_of(c->stream.load()));
    EXPECT_EQ(s.direction, AAUDIO_DIRECTION_OUTPUT);
    EXPECT_EQ(s.state, aaudio_host::StreamState::started);
    EXPECT_EQ(s.req_sharing, AAUDIO_SHARING_MODE_EXCLUSIVE);
    EXPECT_EQ(s.req_perf, AAUDIO_PERFORMANCE_MODE_LOW_LATENCY);
    EXPECT_EQ(s.req_usage, AAUDIO_USAGE_GAME);
    EXPECT_EQ(s.req_format, AAUDIO_FORMAT_PCM_FLOAT);
    EXPECT_EQ(s.req_channels, 2);
    EXPECT_EQ(s.req_sample_rate, 48000);
    EXPECT_EQ(s.req_capacity, 1920);
    EXPECT_TRUE(s.has_data_callback);
    EXPECT_TRUE(s.has_error_callback);
    EXPECT_EQ(s.buffer_size, 576);

    relay::ring_header* ring = c->out_ring;
    EXPECT_EQ(ring->target_fill.load(), 2 * s.burst);
    EXPECT_EQ(ring->burst.load(), s.burst);
    EXPECT_EQ(ring->device_buffer.load(), 576);
    EXPECT_EQ(ring->active.load(), 1u);
    EXPECT_EQ(c->ring_target_cap.load(), 4800);
    EXPECT_EQ(c->backoff.load(), 1u);
    EXPECT_EQ(c->last_grow_ns.load(), FakeClock::now());
    EXPECT_EQ(c->last_callback_ns.load(), FakeClock::now());
    char want[300];
    snprintf(want, sizeof want,
             "[7] open: buffer 576 frames (12 ms) burst %d cap %d perf 12 sharing req=0 got=0 ring target %d - device "
             "adds its own output latency",
             s.burst, s.capacity, 2 * s.burst);
    EXPECT_TRUE(LogCapture::contains(want)) << want;
}

TEST_F(OutputStream, ZeroBurstFallsBackTo192ForTheRing) {
    aaudio_host::GrantOverrides g;
    g.set_burst = true;
    g.burst = 0;
    aaudio_host::set_grant_overrides(AAUDIO_DIRECTION_OUTPUT, g);
    relay_client* c = open_client(default_hello());
    EXPECT_EQ(c->out_ring->target_fill.load(), 384);
    EXPECT_EQ(c->out_ring->burst.load(), 192);
    EXPECT_EQ(info_of(id_of(c->stream.load())).buffer_size, 576);
    EXPECT_TRUE(LogCapture::contains("burst 0 cap"));
}

TEST_F(OutputStream, FailuresReturnTheEngineCode) {
    relay_client* c = make_client(default_hello());
    aaudio_host::fail_open(1, AAUDIO_ERROR_NO_SERVICE);
    EXPECT_EQ(relay::output_open(c, &c->stream), AAUDIO_ERROR_NO_SERVICE);
    EXPECT_EQ(c->stream.load(), nullptr);

    aaudio_host::fail_start(1, AAUDIO_ERROR_UNAVAILABLE);
    EXPECT_EQ(relay::output_open(c, &c->stream), AAUDIO_ERROR_UNAVAILABLE);
    EXPECT_EQ(c->stream.load(), nullptr);
    auto all = aaudio_host::streams();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].state, aaudio_host::StreamState::closed);  // a stream that would not start is closed
    EXPECT_TRUE(LogCapture::contains("] open: buffer"));       // the open line came first
    EXPECT_EQ(aaudio_host::stats().misuse, 0u);
}

// A stream lost between its open and its start fails its start as a lost
// stream does: a fresh one is opened, three opens in all at most. Other
// failures are not tried again.
TEST_F(OutputStream, AStreamLostBeforeItsStartIsOpenedAgain) {
    struct Case {
        int failing_starts;
        aaudio_result_t code;
        aaudio_result_t result;
        size_t opens;
    };
    const Case cases[] = {
        {1, AAUDIO_ERROR_DISCONNECTED, AAUDIO_OK, 2},
        {2, AAUDIO_ERROR_TIMEOUT, AAUDIO_OK, 3},
        {3, AAUDIO_ERROR_DISCONNECTED, AAUDIO_ERROR_DISCONNECTED, 3},
        {1, AAUDIO_ERROR_INTERNAL, AAUDIO_ERROR_INTERNAL, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.failing_starts) + " x " + AAudio_convertResultToText(k.code));
        LogCapture::clear();
        const size_t before = aaudio_host::streams().size();
        relay_client* c = make_client(default_hello());
        aaudio_host::fail_start(k.failing_starts, k.code);
        EXPECT_EQ(relay::output_open(c, &c->stream), k.result);
        auto all = aaudio_host::streams();
        ASSERT_EQ(all.size() - before, k.opens);
        for (size_t i = before; i + 1 < all.size(); ++i) EXPECT_EQ(all[i].state, aaudio_host::StreamState::closed);
        if (k.result == AAUDIO_OK) {
            EXPECT_EQ(c->stream.load(), all.back().handle);
            EXPECT_EQ(all.back().state, aaudio_host::StreamState::started);
        } else {
            EXPECT_EQ(c->stream.load(), nullptr);
            EXPECT_EQ(all.back().state, aaudio_host::StreamState::closed);
        }
        const size_t retried = k.code == AAUDIO_ERROR_INTERNAL ? 0 : k.opens - 1;
        EXPECT_EQ(LogCapture::matching("stream lost before its start").size(), retried);
        aaudio_host::fail_start(0, AAUDIO_OK);
        drop_client(c);
    }
    EXPECT_EQ(aaudio_host::stats().misuse, 0u);
}

TEST_F(OutputStream, PlaybackCopiesCountsAndWakes) {
    relay_client* c = open_client(default_hello());
    const int id = id_of(c->stream.load());
    relay::ring_header* ring = c->out_ring;

    // Nothing written yet: silence, counted as a callback but not as an
    // underrun (the client has not begun to play).
    auto out = pump(id, 192);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(ring->underruns.load(), 0u);
    EXPECT_EQ(ring->callbacks.load(), 1u);

    // 100 frames for a 192-frame callback: those, then 92 silent frames.
    client_write(ring, 100, 1.0f);
    const uint32_t seq = ring->wake_seq.load();
    out = pump(id, 192);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], -1.0f);
    EXPECT_EQ(out[99 * 2], 100.0f);
    EXPECT_EQ(out[100 * 2], 0.0f);
    EXPECT_EQ(ring->read_index.load(), 100u);
    EXPECT_EQ(ring->underruns.load(), 1u);
    EXPECT_EQ(ring->wake_seq.load(), seq + 1);

    // Enough frames: no underrun.
    client_write(ring, 400, 500.0f);
    pump(id, 192);
    EXPECT_EQ(ring->underruns.load(), 1u);
    EXPECT_EQ(ring->callbacks.load(), 3u);
    EXPECT_EQ(c->callbacks.load(), 3u);
}

TEST_F(OutputStream, ALongPauseResynchronisesXruns) {
    relay_client* c = open_client(default_hello());
    const int id = id_of(c->stream.load());
    pump(id, 192);
    aaudio_host::add_xruns(id, 3);
    FakeClock::advance(400000000);  // 400 ms: no resync
    pump(id, 192);
    EXPECT_EQ(c->xruns_seen.load(), 0);
    FakeClock::advance(500000001);  // just over 500 ms
    pump(id, 192);
    EXPECT_EQ(c->xruns_seen.load(), 3);
    EXPECT_EQ(c->last_grow_ns.load(), FakeClock::now());
    EXPECT_EQ(c->last_callback_ns.load(), FakeClock::now());
}

TEST_F(OutputStream, ErrorCallbackReopensOnlyTheCurrentStreamForListedErrors) {
    auto h = default_hello();
    h.id = 3;
    relay::verbose_log.store(true);
    relay_client* c = open_client(h);
    AAudioStream* first = c->stream.load();
    const int first_id = id_of(first);

    // Errors outside the set change nothing.
    for (aaudio_result_t e : {AAUDIO_ERROR_ILLEGAL_ARGUMENT, AAUDIO_ERROR_INTERNAL, AAUDIO_ERROR_NO_MEMORY}) {
        ASSERT_TRUE(aaudio_host::raise_error(first_id, e));
    }
    wait_reopen_idle(c);
    EXPECT_EQ(c->stream.load(), first);
    EXPECT_FALSE(LogCapture::contains("reopen"));

    ASSERT_TRUE(aaudio_host::raise_error(first_id, AAUDIO_ERROR_DISCONNECTED));
    wait_reopen_idle(c);
    AAudioStream* second = c->stream.load();
    EXPECT_NE(second, first);
    EXPECT_EQ(info_of(first_id).state, aaudio_host::StreamState::closed);
    EXPECT_EQ(LogCapture::matching("[3] reopen: stream error").size(), 1u);
    EXPECT_TRUE(LogCapture::contains("[3] reopened output"));

    // Every listed error of the current stream works; a replaced stream's is ignored.
    for (aaudio_result_t e : {AAUDIO_ERROR_INVALID_STATE, AAUDIO_ERROR_INVALID_HANDLE, AAUDIO_ERROR_TIMEOUT}) {
        AAudioStream* before = c->stream.load();
        ASSERT_TRUE(aaudio_host::raise_error(id_of(before), e));
        wait_reopen_idle(c);
        EXPECT_NE(c->stream.load(), before) << e;
    }
    const size_t opened = output_streams();
    relay::output_error_callback(first, c, AAUDIO_ERROR_DISCONNECTED);  // closed long ago
    wait_reopen_idle(c);
    EXPECT_EQ(output_streams(), opened);
    EXPECT_EQ(aaudio_host::stats().misuse, 0u);
}

TEST_F(OutputStream, RequestsDuringAnAttemptGiveOneMoreAttempt) {
    auto h = default_hello();
    h.id = 9;
    relay_client* c = open_client(h);
    const size_t before = output_streams();

    // Hold the client's lock so the worker's first attempt cannot finish its swap.
    pthread_mutex_lock(&c->lock);
    relay::output_reopen_request(c, "stream error");
    ASSERT_TRUE(wait_until_opened(before + 1));
    for (int i = 0; i < 5; ++i) relay::output_reopen_request(c, "data callback stalled");
    pthread_mutex_unlock(&c->lock);
    wait_reopen_idle(c);

    EXPECT_EQ(output_streams(), before + 2);  // one further attempt, not five
    EXPECT_EQ(LogCapture::matching("[9] reopen:").size(), 1u);
    // Only the newest stream still runs; every replaced one is closed.
    size_t started = 0;
    for (auto& s : aaudio_host::streams())
        if (s.state == aaudio_host::StreamState::started) ++started;
    EXPECT_EQ(started, 1u);
    EXPECT_EQ(info_of(id_of(c->stream.load())).state, aaudio_host::StreamState::started);
}

TEST_F(OutputStream, FailedReopenKeepsTheOldStream) {
    auto h = default_hello();
    h.id = 4;
    relay_client* c = open_client(h);
    AAudioStream* old = c->stream.load();
    aaudio_host::fail_open(1, AAUDIO_ERROR_NO_SERVICE);
    relay::output_reopen_request(c, "stream error");
    wait_reopen_idle(c);
    EXPECT_EQ(c->stream.load(), old);
    EXPECT_TRUE(LogCapture::contains("[4] reopen failed; keeping old stream"));
    EXPECT_EQ(info_of(id_of(old)).state, aaudio_host::StreamState::started);
    EXPECT_EQ(c->reopen_failures.load(), 1u);
    EXPECT_FALSE(LogCapture::contains("retrying"));
}

TEST_F(OutputStream, ClosingEndsTheWorkerAtOnce) {
    relay_client* c = open_client(default_hello());
    const size_t before = output_streams();
    c->closing.store(1);
    relay::output_reopen_request(c, "stream error");
    wait_reopen_idle(c);
    EXPECT_EQ(output_streams(), before);
    c->closing.store(0);
}

// The out ring's one consumer during a hand-off (core/callback_token.h): the
// current stream drains it, the other plays silence and counts nothing.
TEST_F(OutputStream, OnlyTheCurrentStreamDrainsTheRingAroundASwap) {
    relay_client* c = open_client(default_hello());
    AAudioStream* old = c->stream.load();
    const int old_id = id_of(old);
    // A fresh stream, started as the reopen worker starts it, not yet swapped in.
    std::atomic<AAudioStream*> fresh{nullptr};
    ASSERT_EQ(relay::output_open(c, &fresh), AAUDIO_OK);
    const int fresh_id = id_of(fresh.load());

    client_write(c->out_ring, 300, 1.0f);
    auto out = pump(fresh_id, 100);  // not current yet: silence
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(c->out_ring->read_index.load(), 0u);
    EXPECT_EQ(c->callbacks.load(), 0u);
    out = pump(old_id, 100);  // still current: drains
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[99 * 2], 100.0f);
    EXPECT_EQ(c->out_ring->read_index.load(), 100u);
    EXPECT_EQ(c->callbacks.load(), 1u);

    pthread_mutex_lock(&c->lock);
    c->stream.store(fresh.load());
    pthread_mutex_unlock(&c->lock);

    // A callback of the old stream still draining at the swap holds the
    // token: the fresh stream plays silence until it has given it back.
    c->ring_consumer.holder.store(old);
    out = pump(fresh_id, 100);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(c->out_ring->read_index.load(), 100u);
    c->ring_consumer.holder.store(nullptr);

    // After the swap the replaced stream plays silence and counts nothing.
    const uint32_t under = c->out_ring->underruns.load();
    const int64_t last = c->last_callback_ns.load();
    FakeClock::advance(1000000000);
    out = pump(old_id, 100);
    EXPECT_EQ(out[0], 0.0f);
    EXPECT_EQ(out[99 * 2 + 1], 0.0f);
    EXPECT_EQ(c->out_ring->read_index.load(), 100u);
    EXPECT_EQ(c->callbacks.load(), 1u);
    EXPECT_EQ(c->out_ring->underruns.load(), under);
    EXPECT_EQ(c->last_callback_ns.load(), last);

    out = pump(fresh_id, 100);  // the fresh one goes on where the old one stopped
    EXPECT_EQ(out[0], 101.0f);
    EXPECT_EQ(c->out_ring->read_index.load(), 200u);
    EXPECT_EQ(c->callbacks.load(), 2u);
    EXPECT_EQ(c->ring_consumer.holder.load(), nullptr);
    AAudioStream_requestStop(old);
    AAudioStream_close(old);
}

}  // namespace
