// SPDX-License-Identifier: MIT
// The in rings' and the FIFO buffer's one producer during a capture reopen
// (meant for the TSan build too): a replaced capture stream and its
// replacement call back at the same time on two threads while the test swaps
// the current stream between them, as the reopen worker does. Whatever
// reaches an in ring and the FIFO buffer must be whole blocks, the old
// stream's first and without a gap, then the new one's: never two producers
// at once. The in rings were already kept apart by client_list_lock; the FIFO
// step after it was not.
#include <atomic>
#include <sched.h>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "mic/fifo_record.h"
#include "mic/mic_fixture.h"

namespace {

using namespace relay_test;
using relay::ring_header;

constexpr int ROUNDS = 400;
// Rounds go on past ROUNDS until one swap has come while both streams called
// back, up to this many: on a loaded machine that is rare in any one round.
constexpr int MAX_ROUNDS = 20 * ROUNDS;
constexpr uint32_t BLOCK = 64;  // frames per callback
constexpr int BEFORE_SWAP = 24;  // callbacks of each stream at most before the swap
constexpr int AFTER_SWAP = 12;  // and after it: 72 blocks fit the ring (9600) and the FIFO

// CPUs this process may run on (taskset narrows it; the machine may have more).
int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return CPU_COUNT(&set);
}

// Sample i of block k of a stream: tag * (1 + k * BLOCK + i) in int16 steps,
// tag +1 for the old stream and -1 for the new one.
int32_t sample_of(int tag, int k, uint32_t i) { return tag * static_cast<int32_t>(1 + k * BLOCK + i); }

struct Block {
    int tag;
    int k;
};

// Splits what one stream of samples holds into whole blocks; false when
// something is not a whole block.
::testing::AssertionResult whole_blocks(const std::vector<int32_t>& s, std::vector<Block>* out) {
    if (s.size() % BLOCK != 0) return ::testing::AssertionFailure() << s.size() << " samples: a torn block";
    for (size_t at = 0; at < s.size(); at += BLOCK) {
        const int tag = s[at] > 0 ? 1 : -1;
        const int32_t first = s[at] * tag - 1;
        if (first < 0 || first % static_cast<int32_t>(BLOCK) != 0)
            return ::testing::AssertionFailure() << "sample " << at << " (" << s[at] << ") starts no block";
        const int k = first / static_cast<int32_t>(BLOCK);
        for (uint32_t i = 0; i < BLOCK; ++i)
            if (s[at + i] != sample_of(tag, k, i))
                return ::testing::AssertionFailure() << "block at " << at << " torn at " << i << ": " << s[at + i];
        out->push_back({tag, k});
    }
    return ::testing::AssertionSuccess();
}

// The old stream's blocks 0, 1, 2, ... first, then the new one's, one after
// the other from wherever they began (the new stream may lose blocks while the
// old one still produces; the old one loses none before the swap).
::testing::AssertionResult one_producer_at_a_time(const std::vector<Block>& blocks, int* old_blocks) {
    size_t at = 0;
    for (int k = 0; at < blocks.size() && blocks[at].tag == 1; ++at, ++k)
        if (blocks[at].k != k) return ::testing::AssertionFailure() << "old block " << blocks[at].k << " where " << k;
    *old_blocks = static_cast<int>(at);
    for (size_t first = at; at < blocks.size(); ++at) {
        if (blocks[at].tag != -1) return ::testing::AssertionFailure() << "an old block after a new one, at " << at;
        if (at > first && blocks[at].k != blocks[at - 1].k + 1)
            return ::testing::AssertionFailure() << "new block " << blocks[at].k << " after " << blocks[at - 1].k;
    }
    return ::testing::AssertionSuccess();
}

// Calls the capture callback of one stream BEFORE_SWAP times (fewer when the
// swap comes first), waits for the swap, then AFTER_SWAP more times.
class Caller {
public:
    Caller(AAudioStream* stream, int tag, const std::atomic<bool>& swapped)
        : stream_(stream), tag_(tag), swapped_(swapped), thread_([this] { run(); }) {}
    ~Caller() { join(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    int calls() const { return calls_.load(); }
    int calls_after_swap() const { return after_.load(); }

private:
    void run() {
        std::vector<float> block(BLOCK * 2);
        for (int k = 0; k < BEFORE_SWAP + AFTER_SWAP; ++k) {
            if (k == BEFORE_SWAP)
                while (!swapped_.load()) std::this_thread::yield();
            const bool after = swapped_.load();
            for (uint32_t i = 0; i < BLOCK; ++i)
                block[i * 2] = block[i * 2 + 1] = static_cast<float>(sample_of(tag_, k, i)) / 32767.0f;
            relay::capture_callback(stream_, nullptr, block.data(), static_cast<int32_t>(BLOCK));
            calls_.fetch_add(1);
            if (after) after_.fetch_add(1);
        }
    }

    AAudioStream* const stream_;
    const int tag_;
    const std::atomic<bool>& swapped_;
    std::atomic<int> calls_{0};
    std::atomic<int> after_{0};
    std::thread thread_;
};

class CaptureProducer : public MicTest {};

TEST_F(CaptureProducer, TwoCaptureStreamsNeverWriteTheInRingAndTheFifoAtOnce) {
    relay::relay_client* c = attached_client(1);
    ring_header* ring = c->in_ring.load();
    const uint32_t capacity = c->in_ring_capacity;
    ASSERT_GE(capacity, 2 * (BEFORE_SWAP + AFTER_SWAP) * BLOCK);
    std::vector<int16_t> fifo_buffer(relay::FIFO_BUFFER_SAMPLES);
    relay::fifo_feeder fifo;
    fifo.buffer = fifo_buffer.data();
    fifo.mic_held.store(1);
    relay::mic_state.fifo.store(&fifo);

    int raced = 0;
    int round = 0;
    for (; round < ROUNDS || (raced == 0 && round < MAX_ROUNDS); ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        AAudioStream* old = capture_stream();
        AAudioStream* fresh = nullptr;
        ASSERT_EQ(relay::mic_open(&fresh), AAUDIO_OK);
        const uint32_t ring_from = ring->write_index.load();
        const uint32_t fifo_from = fifo.write_pos.load();

        std::atomic<bool> swapped{false};
        {
            Caller a(old, 1, swapped);
            Caller b(fresh, -1, swapped);
            while (a.calls() < 2 || b.calls() < 2) continue;  // spinning: a yield could let both run out
            // The reopen worker's swap (mic/mic_reopen.cpp): the stream, then its format.
            pthread_mutex_lock(&relay::mic_state.lock);
            relay::mic_state.stream.store(fresh, std::memory_order_release);
            relay::mic_adopt_format(fresh);
            pthread_mutex_unlock(&relay::mic_state.lock);
            swapped.store(true);
            a.join();
            b.join();
            // Both were still calling back freely when the swap came.
            if (a.calls() - a.calls_after_swap() < BEFORE_SWAP && b.calls() - b.calls_after_swap() < BEFORE_SWAP)
                ++raced;
        }

        std::vector<int32_t> from_ring, from_fifo;
        for (uint32_t k = ring_from; k != ring->write_index.load(); ++k) {
            const auto [l, r] = ring_frame(ring, capacity, k);
            ASSERT_EQ(l, r);
            from_ring.push_back(static_cast<int32_t>(std::lround(l * 32767.0f)));
        }
        for (uint32_t k = fifo_from; k != fifo.write_pos.load(); ++k)
            from_fifo.push_back(fifo_buffer[k % relay::FIFO_BUFFER_SAMPLES]);
        ring->read_index.store(ring->write_index.load());  // as the client takes it
        fifo.read_pos.store(fifo.write_pos.load());  // as the feeder thread does
        ASSERT_EQ(ring->underruns.load(), 0u);
        ASSERT_EQ(fifo.dropped_samples.load(), 0u);

        std::vector<Block> ring_blocks, fifo_blocks;
        ASSERT_TRUE(whole_blocks(from_ring, &ring_blocks)) << "in ring";
        ASSERT_TRUE(whole_blocks(from_fifo, &fifo_blocks)) << "FIFO";
        int old_in_ring = 0, old_in_fifo = 0;
        ASSERT_TRUE(one_producer_at_a_time(ring_blocks, &old_in_ring)) << "in ring";
        ASSERT_TRUE(one_producer_at_a_time(fifo_blocks, &old_in_fifo)) << "FIFO";
        EXPECT_GE(old_in_ring, 2);
        EXPECT_EQ(ring_blocks.size(), fifo_blocks.size()) << "a block goes to both or to neither";
        EXPECT_EQ(old_in_ring, old_in_fifo);

        AAudioStream_close(old);
    }
    // How many swaps land while both streams still call back freely is the
    // scheduler's (natively about half, under qemu about a tenth, on a busy
    // machine sometimes none in 400 rounds, and on two loaded CPUs the callers
    // hardly ever run at once). Where the test may use four CPUs or more, one
    // of up to MAX_ROUNDS must, or it proved nothing; with fewer it still
    // checked every round's order.
    if (usable_cpus() >= 4) {
        EXPECT_GE(raced, 1) << "no swap came while both streams called back";
    } else if (raced == 0) {
        std::printf("note: on %d CPUs no swap came while both streams called back\n", usable_cpus());
    }
    std::printf("swaps while both streams called back: %d of %d\n", raced, round);
    EXPECT_EQ(relay::mic_state.producer.holder.load(), nullptr);
    relay::mic_state.fifo.store(nullptr);
}

}  // namespace
