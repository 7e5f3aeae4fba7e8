// SPDX-License-Identifier: MIT
// The reopen hand-off's retries: the pause schedule and its log cadence, the
// worker loop that retries a gone stream's replacement, the owner's cancel
// that ends a pause at once, and what counts as a gone stream.
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "core/reopen_handoff.h"
#include "relay_fixture.h"
#include "reopen_wait.h"
#include "wait_until.h"

namespace {

using namespace relay_test;
using relay::reopen_burst;
using relay::reopen_handoff;
using relay::reopen_outcome;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

TEST(ReopenBurst, PausesDoubleToTwoSecondsAndLinesComeEveryFiveSecondsOfPausing) {
    reopen_burst b;
    const uint32_t waits[] = {20, 40, 80, 160, 320, 640, 1280, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000};
    std::vector<uint32_t> logged;
    for (uint32_t k = 1; k <= 16; ++k) {
        if (relay::reopen_burst_failed(&b)) logged.push_back(k);
        EXPECT_EQ(b.failures, k);
        EXPECT_EQ(b.next_wait_ms, waits[k - 1]) << "after failure " << k;
    }
    // Pauses before failure 10: 20 + ... + 1280 + 2000 + 2000 = 6540 >= 5000;
    // then three pauses of 2000 each time.
    EXPECT_EQ(logged, (std::vector<uint32_t>{1, 10, 13, 16}));
    for (int k = 0; k < 100000; ++k) relay::reopen_burst_failed(&b);
    EXPECT_EQ(b.next_wait_ms, 2000u);
}

// A scripted owner: attempt k (from 0) returns script[k], the last entry for
// every later one.
struct ScriptedOwner {
    reopen_handoff h;
    std::vector<reopen_outcome> script;
    std::atomic<int> attempts{0};
    std::vector<uint32_t> failures_seen;  // burst.failures as each attempt began (worker's only)

    static reopen_outcome attempt(void* arg, reopen_burst* burst) {
        auto* o = static_cast<ScriptedOwner*>(arg);
        o->failures_seen.push_back(burst->failures);
        const size_t k = static_cast<size_t>(o->attempts.load());
        const reopen_outcome r = o->script[std::min(k, o->script.size() - 1)];
        if (r == reopen_outcome::retry) relay::reopen_burst_failed(burst);
        o->attempts.fetch_add(1);
        return r;
    }
    static void* body(void* arg) {
        auto* o = static_cast<ScriptedOwner*>(arg);
        relay::reopen_worker_loop(&o->h, attempt, o);
        return nullptr;
    }
    void request() {
        if (relay::reopen_claim(&h)) relay::reopen_spawn(&h, body, this);
    }
};

TEST(ReopenWorkerLoop, RetriesWithGrowingPausesUntilAnAttemptIsDone) {
    ScriptedOwner o;
    o.script = {reopen_outcome::retry, reopen_outcome::retry, reopen_outcome::retry, reopen_outcome::done};
    const auto began = steady_clock::now();
    o.request();
    test_support::wait_reopen_idle(o.h);
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - began).count();
    EXPECT_EQ(o.attempts.load(), 4);
    EXPECT_GE(took, 20 + 40 + 80);
    EXPECT_EQ(o.failures_seen, (std::vector<uint32_t>{0, 1, 2, 3}));
    EXPECT_EQ(o.h.busy.load(), 0);

    // A later request begins a new burst.
    o.script = {reopen_outcome::done};
    o.attempts.store(0);
    o.failures_seen.clear();
    o.request();
    test_support::wait_reopen_idle(o.h);
    EXPECT_EQ(o.failures_seen, (std::vector<uint32_t>{0}));
}

TEST(ReopenWorkerLoop, CancelEndsAPauseAtOnceWithoutAnotherAttempt) {
    ScriptedOwner o;
    o.script = {reopen_outcome::retry};
    o.request();
    // After the 7th failure the pause is 1280 ms.
    ASSERT_TRUE(test_support::wait_until([&] { return o.attempts.load() >= 7; }, std::chrono::seconds(20)));
    const int attempts = o.attempts.load();
    EXPECT_EQ(o.h.busy.load(), 1) << "a retrying worker keeps the hand-off";
    std::this_thread::sleep_for(milliseconds(50));  // well inside the pause

    const auto began = steady_clock::now();
    relay::reopen_cancel(&o.h);
    ASSERT_TRUE(
        test_support::wait_until([&] { return relay::reopen_idle(o.h); }, std::chrono::seconds(5), milliseconds(1)));
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - began).count();
    EXPECT_LT(took, 200) << "the pause was not cut short";
    EXPECT_EQ(o.attempts.load(), attempts);
}

TEST(ReopenWorkerLoop, RequestDuringARetryIsTakenByTheSameWorker) {
    ScriptedOwner o;
    o.script = {reopen_outcome::retry, reopen_outcome::retry, reopen_outcome::done};
    o.request();
    for (int i = 0; i < 5; ++i) o.request();  // busy: only `again`
    test_support::wait_reopen_idle(o.h);
    // The requests landed during the first attempts: at most one more attempt.
    EXPECT_GE(o.attempts.load(), 3);
    EXPECT_LE(o.attempts.load(), 4);
}

class ReopenGone : public RelayTest {};

TEST_F(ReopenGone, ByTheLostMarkOrByAStateWithoutCallbacks) {
    relay::relay_client* c = open_client(default_hello());
    AAudioStream* s = c->stream.load();
    reopen_handoff h;
    EXPECT_TRUE(relay::reopen_gone(&h, nullptr, true));
    EXPECT_FALSE(relay::reopen_gone(&h, s, true));  // started
    EXPECT_FALSE(relay::reopen_gone(&h, s, false));

    relay::reopen_mark_lost(&h, s);
    EXPECT_TRUE(relay::reopen_gone(&h, s, true));  // its error callback said so, whatever its state
    relay::reopen_forget_lost(&h, reinterpret_cast<AAudioStream*>(0x1));  // another stream: the mark stays
    EXPECT_EQ(h.lost.load(), s);
    relay::reopen_forget_lost(&h, s);
    EXPECT_EQ(h.lost.load(), nullptr);

    ASSERT_EQ(AAudioStream_requestStop(s), AAUDIO_OK);
    EXPECT_TRUE(relay::reopen_gone(&h, s, true));  // the relay holds it started: nobody starts it again
    EXPECT_FALSE(relay::reopen_gone(&h, s, false));  // stopped on purpose (a microphone without consumers)
}

}  // namespace
