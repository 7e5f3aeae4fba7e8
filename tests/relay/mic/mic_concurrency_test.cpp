// SPDX-License-Identifier: MIT
// The shared microphone under concurrency (meant for the TSan build): clients
// switch the microphone on and off and leave while capture errors force
// reopens and capture callbacks run. After every round the stream runs exactly
// when there are consumers, and no request ever reached a closed stream.
#include <atomic>
#include <random>
#include <thread>

#include "worker/client_mic_wish.h"
#include "mic/mic_fixture.h"

namespace {

using namespace relay_test;
using relay::relay_client;
using aaudio_host::StreamState;

class MicConcurrency : public MicTest {
protected:
    static relay_client* join_client(int id) {
        relay_client* c = relay::relay_client_new(-1);
        auto h = default_hello();
        h.flags = relay::HELLO_FLAG_MIC;
        h.id = id;
        std::snprintf(h.name, sizeof h.name, "c%d", id);
        relay::derive_settings(c, h);
        relay::client_list_push(c);
        int32_t rate = 0;
        EXPECT_TRUE(relay::mic_attach(c, &rate));
        return c;
    }
    // What the control loop does for CTL_MIC_ON / CTL_MIC_OFF once the switch
    // limit lets it (the limit has tests of its own; here every switch is
    // made at once, so that the races are between the switches themselves).
    static void mic_switch(relay_client* c, bool on) {
        relay::mic_set_wish(c, on);
        relay::mic_switch_to_wish(c);
    }
};

TEST_F(MicConcurrency, RunStateMatchesConsumersAfterRacingSwitchesLeavesAndReopens) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 150;
    std::vector<relay_client*> clients;
    for (int t = 0; t < kThreads; ++t) clients.push_back(join_client(t + 1));
    std::minstd_rand plan(7);
    size_t reopens = 0;

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        std::vector<bool> final_on(kThreads);
        int expected = 0;
        for (int t = 0; t < kThreads; ++t) {
            final_on[t] = plan() % 2 == 0;
            expected += final_on[t] ? 1 : 0;
        }

        std::atomic<int> ready{0};
        std::atomic<int> finished{0};
        auto go = [&] {
            ready.fetch_add(1);
            while (ready.load() < kThreads + 2) std::this_thread::yield();
        };
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                std::minstd_rand rng(static_cast<unsigned>(round * 31 + t));
                go();
                for (int k = 0; k < 6; ++k) mic_switch(clients[t], rng() % 2 == 0);
                if (rng() % 4 == 0) {  // leave while possibly counted, and come back
                    relay::client_teardown(clients[t]);
                    clients[t] = join_client(round * 100 + t + 10);
                }
                mic_switch(clients[t], final_on[t]);
                finished.fetch_add(1);
            });
        }
        std::thread errors([&] {
            go();
            while (finished.load() < kThreads) {
                (void)aaudio_host::raise_error(capture_id(), AAUDIO_ERROR_DISCONNECTED);
                std::this_thread::yield();
            }
        });
        std::thread capture([&] {
            const std::vector<float> block(2 * 192, 0.5f);
            go();
            while (finished.load() < kThreads) {
                (void)aaudio_host::pump(capture_id(), 192, nullptr, block.data());  // -1 while stopped
                std::this_thread::yield();
            }
        });
        for (auto& t : threads) t.join();
        errors.join();
        capture.join();
        wait_reopen_idle();

        ASSERT_EQ(consumers(), expected);
        ASSERT_EQ(running(), expected >= 1 ? 1 : 0);
        for (const auto& s : input_streams()) {
            if (s.handle == capture_stream()) {
                ASSERT_EQ(s.state == StreamState::started, expected >= 1) << "current stream " << s.id;
            } else {
                ASSERT_EQ(s.state, StreamState::closed) << "replaced stream " << s.id;
            }
        }
        ASSERT_EQ(aaudio_host::stats().misuse, 0u);
        reopens = LogCapture::matching("mic reopen: capture stream error").size();
    }
    EXPECT_GE(reopens, 1u) << "no reopen raced";

    // Leaving counts the last consumers out and stops the stream.
    for (relay_client* c : clients) relay::client_teardown(c);
    EXPECT_EQ(consumers(), 0);
    EXPECT_EQ(running(), 0);
    EXPECT_NE(info_of(capture_id()).state, StreamState::started);
    EXPECT_EQ(aaudio_host::stats().misuse, 0u);
}

}  // namespace
