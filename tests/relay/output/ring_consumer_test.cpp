// SPDX-License-Identifier: MIT
// The out ring's one consumer during reopen hand-offs (meant for the TSan
// build too): a replaced stream and its replacement call back at the same
// time on two threads while a producer writes a counting pattern, and the
// test swaps the current stream between them. Every frame must come out
// exactly once and in order across the two outputs: the old stream's frames,
// then the new one's. Regression test of "two consumers of one out ring
// during a hand-off" (192 frames went to the old stream after the new one
// had started).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "relay_fixture.h"
#include "wait_until.h"

namespace {

using namespace relay_test;
using relay::relay_client;

constexpr int ROUNDS = 300;
constexpr int32_t CALLBACK_FRAMES = 480;
constexpr uint32_t WRITE_FRAMES = 1024;

// Frame k of the counting pattern: left k mod 2^16, right k / 2^16, each + 1
// (never silent, exact in float for any 32-bit k).
void counting_frame(uint32_t k, float* lr) {
    lr[0] = static_cast<float>(k % 65536 + 1);
    lr[1] = -static_cast<float>(k / 65536 + 1);
}
uint32_t counting_index(const float* lr) {
    return static_cast<uint32_t>(-lr[1] - 1.0f) * 65536 + static_cast<uint32_t>(lr[0] - 1.0f);
}

// Writes the pattern into the out ring as fast as there is room for it.
class Producer {
public:
    Producer(relay::ring_header* ring, uint32_t capacity)
        : ring_(ring), capacity_(capacity), thread_([this] { run(); }) {}
    ~Producer() {
        stop_.store(true);
        thread_.join();
    }

private:
    void run() {
        float* area = relay::ring_frames(ring_);
        while (!stop_.load(std::memory_order_relaxed)) {
            const uint32_t w = ring_->write_index.load(std::memory_order_relaxed);
            const uint32_t room = capacity_ - (w - ring_->read_index.load(std::memory_order_acquire));
            if (room < WRITE_FRAMES) {
                std::this_thread::yield();
                continue;
            }
            for (uint32_t i = 0; i < WRITE_FRAMES; ++i) counting_frame(next_ + i, &area[((w + i) % capacity_) * 2]);
            ring_->write_index.store(w + WRITE_FRAMES, std::memory_order_release);
            next_ += WRITE_FRAMES;
        }
    }

    relay::ring_header* ring_;
    const uint32_t capacity_;
    uint32_t next_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Runs data callbacks of one stream back to back on a thread of its own and
// keeps the left channel of every frame that was not silence.
class Pumper {
public:
    explicit Pumper(int stream_id) : id_(stream_id), thread_([this] { run(); }) {}
    ~Pumper() { stop(); }
    void stop() {
        if (!stop_.exchange(true)) thread_.join();
    }
    uint32_t callbacks() const { return callbacks_.load(); }
    uint32_t drained() const { return drained_.load(); }  // callbacks that played frames of the ring
    int refused() const { return refused_.load(); }
    const std::vector<uint32_t>& values() const { return values_; }  // pattern indices, after stop()

private:
    void run() {
        std::vector<uint8_t> out;
        while (!stop_.load(std::memory_order_relaxed)) {
            if (aaudio_host::pump(id_, CALLBACK_FRAMES, &out) != AAUDIO_CALLBACK_RESULT_CONTINUE) {
                refused_.fetch_add(1);
                return;
            }
            std::vector<float> f(out.size() / sizeof(float));
            std::memcpy(f.data(), out.data(), f.size() * sizeof(float));
            bool any = false;
            for (size_t i = 0; i + 1 < f.size(); i += 2) {
                if (f[i] == 0.0f && f[i + 1] == 0.0f) continue;
                values_.push_back(counting_index(&f[i]));
                any = true;
            }
            if (any) drained_.fetch_add(1);
            callbacks_.fetch_add(1);
        }
    }

    const int id_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> callbacks_{0};
    std::atomic<uint32_t> drained_{0};
    std::atomic<int> refused_{0};
    std::vector<uint32_t> values_;
    std::thread thread_;
};

class RingConsumer : public RelayTest {};

TEST_F(RingConsumer, EveryFrameComesOutOnceInOrderAcrossTwoStreamsThatRaceAHandOff) {
    relay_client* c = open_client(default_hello());
    relay::ring_header* ring = c->out_ring;

    Producer producer(ring, c->out_ring_capacity);

    uint32_t expected = 0;  // the next frame the ring must give out
    int raced_both_ways = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        AAudioStream* old = c->stream.load();
        // The reopen worker's order: the fresh stream is started first...
        std::atomic<AAudioStream*> fresh{nullptr};
        ASSERT_EQ(relay::output_open(c, &fresh), AAUDIO_OK);
        Pumper a(id_of(old));
        Pumper b(id_of(fresh.load()));
        // ...both call back for a while before the swap...
        ASSERT_TRUE(test_support::wait_until([&] { return a.drained() >= 2 && b.callbacks() >= 2; },
                                             std::chrono::seconds(20), std::chrono::milliseconds(0)));
        pthread_mutex_lock(&c->lock);
        c->stream.store(fresh.load(), std::memory_order_release);
        pthread_mutex_unlock(&c->lock);
        const uint32_t a_at_swap = a.callbacks();
        const uint32_t b_at_swap = b.callbacks();
        // ...and after it, until the old one is stopped.
        ASSERT_TRUE(test_support::wait_until([&] { return a.callbacks() >= a_at_swap + 3 && b.drained() >= 2; },
                                             std::chrono::seconds(20), std::chrono::milliseconds(0)));
        a.stop();
        b.stop();
        ASSERT_EQ(a.refused() + b.refused(), 0);
        if (b_at_swap >= 1 && a.callbacks() > a_at_swap) ++raced_both_ways;

        // The old stream's frames, then the fresh one's: one run, no frame twice.
        for (const auto* p : {&a, &b}) {
            for (uint32_t k : p->values()) {
                ASSERT_EQ(k, expected) << (p == &a ? "old" : "fresh") << " stream";
                ++expected;
            }
        }
        AAudioStream_requestStop(old);
        AAudioStream_close(old);
    }

    EXPECT_EQ(raced_both_ways, ROUNDS) << "both streams called back on both sides of every swap";
    EXPECT_GT(expected, static_cast<uint32_t>(ROUNDS * 4 * CALLBACK_FRAMES)) << "frames went through";
    EXPECT_EQ(c->ring_consumer.holder.load(), nullptr);
    EXPECT_EQ(aaudio_host::stats().misuse, 0u);
}

}  // namespace
