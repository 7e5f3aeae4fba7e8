// SPDX-License-Identifier: MIT
// A gone output stream whose replacement fails is retried with a growing
// pause until a stream opens or the client leaves; a stream that still plays
// is kept, as before. Regression tests of "a disconnected stream whose
// replacement fails once stays silent forever".
#include <chrono>
#include <thread>

#include "relay_fixture.h"
#include "reopen_wait.h"
#include "wait_until.h"

namespace {

using namespace relay_test;
using relay::relay_client;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

class ReopenRetry : public RelayTest {
protected:
    static void wait_reopen_idle(relay_client* c) { test_support::wait_reopen_idle(c->reopen); }
    relay_client* client(int id) {
        auto h = default_hello();
        h.id = id;
        return open_client(h);
    }
};

struct FailureCase {
    const char* name;
    int failed_opens;
    int64_t min_ms;  // the pauses between the attempts, added up
};
std::ostream& operator<<(std::ostream& o, const FailureCase& c) { return o << c.name; }

class DisconnectedStream : public ReopenRetry, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DisconnectedStream, IsReplacedOnceAnOpenWorksAfterFailedOnes) {
    const FailureCase& fc = GetParam();
    relay_client* c = client(5);
    AAudioStream* old = c->stream.load();
    aaudio_host::fail_open(fc.failed_opens, AAUDIO_ERROR_UNAVAILABLE);
    const auto began = steady_clock::now();
    ASSERT_TRUE(aaudio_host::raise_error(id_of(old), AAUDIO_ERROR_DISCONNECTED));
    wait_reopen_idle(c);
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - began).count();

    AAudioStream* now = c->stream.load();
    ASSERT_NE(now, old);
    EXPECT_EQ(info_of(id_of(old)).state, aaudio_host::StreamState::closed);
    EXPECT_EQ(info_of(id_of(now)).state, aaudio_host::StreamState::started);
    EXPECT_EQ(c->reopen_failures.load(), static_cast<uint32_t>(fc.failed_opens));
    EXPECT_EQ(c->reopens.load(), 1u);
    EXPECT_GE(took, fc.min_ms);
    // One line for the burst, one for its end; the old stream was not "kept".
    EXPECT_EQ(LogCapture::matching("[5] reopen failed (-889), attempt 1; retrying in 20 ms").size(), 1u);
    EXPECT_EQ(LogCapture::matching("retrying").size(), 1u);
    EXPECT_EQ(
        LogCapture::matching("[5] reopened output after " + std::to_string(fc.failed_opens + 1) + " attempts").size(),
        1u);
    EXPECT_FALSE(LogCapture::contains("keeping old stream"));
    EXPECT_EQ(c->reopen.lost.load(), nullptr);

    // The fresh stream drains the ring.
    client_write(c->out_ring, 10, 1.0f);
    EXPECT_EQ(pump(id_of(now), 192)[0], 1.0f);
    EXPECT_EQ(aaudio_host::stats().misuse, 0u);
}

INSTANTIATE_TEST_SUITE_P(ReopenRetry, DisconnectedStream,
                         ::testing::Values(FailureCase{"one_failed_open", 1, 20},
                                           FailureCase{"four_failed_opens", 4, 20 + 40 + 80 + 160}),
                         [](const auto& info) { return std::string(info.param.name); });

// Opens that fail as a lost stream are tried three times by output_open, with
// a line for each; inside a burst only its first attempt says so.
TEST_F(ReopenRetry, LaterAttemptsOfABurstStayQuiet) {
    relay_client* c = client(4);
    aaudio_host::fail_open(9, AAUDIO_ERROR_DISCONNECTED);  // three attempts of three opens each
    ASSERT_TRUE(aaudio_host::raise_error(id_of(c->stream.load()), AAUDIO_ERROR_DISCONNECTED));
    wait_reopen_idle(c);
    EXPECT_EQ(c->reopen_failures.load(), 3u);
    EXPECT_EQ(LogCapture::matching("[4] stream lost before its start").size(), 2u);
    EXPECT_EQ(LogCapture::matching("retrying").size(), 1u);
    EXPECT_TRUE(LogCapture::contains("[4] reopened output after 4 attempts"));
}

// No error callback, but the state says no callback will come: as gone.
TEST_F(ReopenRetry, StoppedStreamCountsAsGone) {
    relay_client* c = client(6);
    AAudioStream* old = c->stream.load();
    ASSERT_EQ(AAudioStream_requestStop(old), AAUDIO_OK);
    aaudio_host::fail_open(2, AAUDIO_ERROR_NO_SERVICE);
    relay::output_reopen_request(c, "data callback stalled");
    wait_reopen_idle(c);
    EXPECT_NE(c->stream.load(), old);
    EXPECT_EQ(c->reopen_failures.load(), 2u);
    EXPECT_TRUE(LogCapture::contains("[6] reopened output after 3 attempts"));
}

// A stream that still plays (a stall, a reload) is kept and not retried: the
// next request tries again, as before.
TEST_F(ReopenRetry, StreamThatStillPlaysIsKeptWithoutRetries) {
    relay_client* c = client(7);
    AAudioStream* old = c->stream.load();
    aaudio_host::fail_open(1, AAUDIO_ERROR_NO_SERVICE);
    relay::output_reopen_request(c, "data callback stalled");
    wait_reopen_idle(c);
    EXPECT_EQ(c->stream.load(), old);
    EXPECT_EQ(LogCapture::matching("[7] reopen failed; keeping old stream").size(), 1u);
    EXPECT_FALSE(LogCapture::contains("retrying"));
    EXPECT_EQ(c->reopen_failures.load(), 1u);
    EXPECT_EQ(aaudio_host::streams().size(), 1u);
}

// The lost mark names one stream: after its replacement, a failed reopen of
// the fresh stream (which still plays) keeps it.
TEST_F(ReopenRetry, LostMarkEndsWithTheStreamItNamed) {
    relay_client* c = client(8);
    ASSERT_TRUE(aaudio_host::raise_error(id_of(c->stream.load()), AAUDIO_ERROR_TIMEOUT));
    wait_reopen_idle(c);
    AAudioStream* second = c->stream.load();
    aaudio_host::fail_open(1, AAUDIO_ERROR_NO_SERVICE);
    relay::output_reopen_request(c, "runtime config change");
    wait_reopen_idle(c);
    EXPECT_EQ(c->stream.load(), second);
    EXPECT_TRUE(LogCapture::contains("[8] reopen failed; keeping old stream"));
}

// A client that leaves while its worker pauses between failed attempts is
// torn down at once, not after the pause (which has grown past a second).
TEST_F(ReopenRetry, TeardownEndsARetryingWorkerAtOnce) {
    relay_client* c = client(9);
    aaudio_host::fail_open(1000000, AAUDIO_ERROR_UNAVAILABLE);
    ASSERT_TRUE(aaudio_host::raise_error(id_of(c->stream.load()), AAUDIO_ERROR_DISCONNECTED));
    // After the 7th failure the pause is 1280 ms.
    ASSERT_TRUE(test_support::wait_until([&] { return c->reopen_failures.load() >= 7; }, std::chrono::seconds(20)));
    EXPECT_EQ(LogCapture::matching("retrying").size(), 1u) << "one line per burst";
    EXPECT_EQ(c->reopen.busy.load(), 1);

    const auto began = steady_clock::now();
    drop_client(c);  // client_teardown: waits for busy and threads
    const auto took = std::chrono::duration_cast<milliseconds>(steady_clock::now() - began).count();
    EXPECT_LT(took, 500) << "teardown waited for the worker's pause";
}

}  // namespace
