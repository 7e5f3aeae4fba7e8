// SPDX-License-Identifier: MIT
// client_teardown against reopen workers and callbacks that still hold the record.
#include <thread>

#include "relay_fixture.h"

namespace {

using namespace relay_test;

class Teardown : public RelayTest {};

// An error callback can start a reopen after teardown's wait for reopen.busy
// has ended: the worker must see `closing`, open nothing, and the record must
// outlive it (teardown also waits for the worker thread itself, which reads
// the record after giving reopen.busy back; ASan watches the frees here).
TEST_F(Teardown, AReopenStartedAfterItsWaitOpensNothing) {
    for (int round = 0; round < 20; ++round) {
        auto h = default_hello();
        h.id = 30 + round;
        relay::relay_client* c = relay::relay_client_new(-1);
        relay::derive_settings(c, h);
        ASSERT_EQ(relay::ring_create(relay::OUT_RING_FRAMES, 48000, &c->out_ring, &c->out_ring_fd), 0);
        c->out_ring_capacity = relay::OUT_RING_FRAMES;
        ASSERT_EQ(relay::output_open(c, &c->stream), AAUDIO_OK);
        const int id = id_of(c->stream.load());
        const size_t streams_before = aaudio_host::streams().size();

        // Hold the lock so teardown stops right after its reopen.busy wait.
        pthread_mutex_lock(&c->lock);
        std::thread teardown([c] { relay::client_teardown(c); });
        while (!c->closing.load()) std::this_thread::yield();
        ASSERT_TRUE(aaudio_host::raise_error(id, AAUDIO_ERROR_DISCONNECTED));
        pthread_mutex_unlock(&c->lock);
        teardown.join();

        EXPECT_EQ(aaudio_host::streams().size(), streams_before) << "a closing client got a new stream";
        EXPECT_TRUE(LogCapture::contains("[" + std::to_string(30 + round) + "] gone ("));
    }
    EXPECT_EQ(aaudio_host::stats().misuse, 0u);
}

TEST_F(Teardown, WaitsForARunningReopen) {
    auto h = default_hello();
    h.id = 5;
    relay::relay_client* c = open_client(h);
    pthread_mutex_lock(&c->lock);  // the worker's swap waits here
    relay::output_reopen_request(c, "stream error");
    std::thread teardown([this, c] { drop_client(c); });
    // Teardown cannot finish while the worker owns the client.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(LogCapture::contains("[5] gone"));
    pthread_mutex_unlock(&c->lock);
    teardown.join();
    EXPECT_TRUE(LogCapture::contains("[5] gone"));
    // Every stream the client had is closed.
    for (auto& s : aaudio_host::streams()) EXPECT_EQ(s.state, aaudio_host::StreamState::closed) << s.id;
}

}  // namespace
