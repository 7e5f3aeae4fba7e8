// SPDX-License-Identifier: MIT
// sink_error_callback() and sink_recover_stream(): a lost stream is replaced
// with the grown buffer size kept and started only for an opened sink, other
// errors and reports of replaced streams change nothing, failed opens and
// starts are tried again after a back-off, and a start that fails because the
// stream is gone replaces it.
#include "module_unit_fixture.h"

extern "C" {
#include <pulse/rtclock.h>
#include <pulse/timeval.h>
#include <pulsecore/fdsem.h>
#include <pulsecore/rtpoll.h>
}

#include <chrono>
#include <cstring>
#include <thread>

namespace {

using aaudio_host::StreamState;

// Runs the module's stream recovery turn by turn from the test body, with a bare pa_sink in place
// of a daemon's. A test moves the sink with set_sink_state(), whose hook starts or stops the
// stream, then has the host engine raise an error or fail an open or start. What is still to be
// done stays in the shared record u_ (start_pending, retry_at), and calls of sink_recover_stream()
// carry it out. The results are read from u_, the engine's stream records and the log. SetUp()
// leaves one stream opened but not started, so the engine's count of opened streams begins at 1.
class StreamRecovery : public ModuleUnitTest {
protected:
    void SetUp() override {
        ModuleUnitTest::SetUp();
        init_record();
        // No PulseAudio core creates this sink: apart from the two fields set below it is all
        // zeros.
        std::memset(&sink_, 0, sizeof sink_);
        sink_.userdata = &u_;
        sink_.thread_info.state = PA_SINK_INIT;
        u_.sink = &sink_;
        u_.rtpoll = pa_rtpoll_new();
        u_.callback_msgq = pa_asyncmsgq_new(0);
        u_.recovery_fdsem = pa_fdsem_new();
        ASSERT_EQ(create_stream(), 0);
    }
    void TearDown() override {
        // The base class is torn down while the objects that u_ points to still exist; they are
        // then freed in the reverse order of their creation.
        ModuleUnitTest::TearDown();
        pa_fdsem_free(u_.recovery_fdsem);
        pa_asyncmsgq_unref(u_.callback_msgq);
        pa_rtpoll_free(u_.rtpoll);
    }

    // The sink changes state as PulseAudio does it: the hook first, then the
    // I/O thread's record.
    void set_sink_state(pa_sink_state_t state) {
        // 0 is expected even when the stream's start fails (FailedStart relies on it): the failure
        // shows in start_pending, not in the hook's result.
        EXPECT_EQ(sink_set_state_in_io_thread(&sink_, state, (pa_suspend_cause_t)0), 0);
        sink_.thread_info.state = state;
    }
    // The buffer grown by two bursts after xruns, from 384 to 768 frames.
    void grow_buffer() {
        for (int i = 0; i < 2; ++i) {
            // One xrun for each look at the count, as a look that finds a higher count adds one
            // burst of 192: 384, 576, 768.
            ASSERT_TRUE(aaudio_host::add_xruns(stream_id(), 1));
            pellam_adapt_buffer(&u_);
        }
        ASSERT_EQ(u_.buffer_size, 768);
    }
    // Turns of the I/O thread's loop until `done` holds (back-offs are tens of
    // ms); false after 20 s.
    template <class Done>
    bool recover_until(Done done) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            // Runs before the first check, so even a condition that already holds gets one turn.
            // The 2 ms sleep is short against the shortest back-off of 20 ms, so many turns fall
            // before a retry is due.
            sink_recover_stream(&u_);
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    aaudio_host::StreamInfo info_of(int id) {
        aaudio_host::StreamInfo info;
        // EXPECT, since ASSERT cannot be used in a function that returns a value. The lookup also
        // works for closed streams, which is how the tests see that an old one was closed.
        EXPECT_TRUE(aaudio_host::stream_info(id, &info));
        return info;
    }
    size_t count(const std::string& needle) const {
        std::string text = log_text();
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }

    pa_sink sink_;
};

struct LossCase {
    const char* name;
    pa_sink_state_t state;  // of the sink when the error comes
    aaudio_result_t error;
    bool replaced;
    // When the error is ignored, this is the state the old stream must still have.
    StreamState new_state;  // of the new stream
    const char* log;        // a line the error leaves
};

// A replacement for a suspended sink stays open and unstarted. An ignored error under suspension
// finds the stream stopped instead, because the test passes through IDLE first, which started it.
const LossCase kLosses[] = {
    {"disconnect_while_idle", PA_SINK_IDLE, AAUDIO_ERROR_DISCONNECTED, true, StreamState::started,
     "aaudio-sink: stream error AAUDIO_ERROR_DISCONNECTED, replacing the stream"},
    {"timeout_while_running", PA_SINK_RUNNING, AAUDIO_ERROR_TIMEOUT, true, StreamState::started,
     "aaudio-sink: stream error AAUDIO_ERROR_TIMEOUT, replacing the stream"},
    {"invalid_state_while_suspended", PA_SINK_SUSPENDED, AAUDIO_ERROR_INVALID_STATE, true, StreamState::open,
     "aaudio-sink: stream error AAUDIO_ERROR_INVALID_STATE, replacing the stream"},
    {"invalid_handle_while_idle", PA_SINK_IDLE, AAUDIO_ERROR_INVALID_HANDLE, true, StreamState::started,
     "aaudio-sink: stream error AAUDIO_ERROR_INVALID_HANDLE, replacing the stream"},
    {"internal_error_is_ignored", PA_SINK_IDLE, AAUDIO_ERROR_INTERNAL, false, StreamState::started,
     "aaudio-sink: stream error -896 ignored"},
    {"illegal_argument_is_ignored", PA_SINK_SUSPENDED, AAUDIO_ERROR_ILLEGAL_ARGUMENT, false, StreamState::stopped,
     "aaudio-sink: stream error -898 ignored"},
};

class StreamLoss : public StreamRecovery, public ::testing::WithParamInterface<LossCase> {};

TEST_P(StreamLoss, ReplacesOnlyForReopenErrorsAndKeepsTheGrownBuffer) {
    const LossCase& c = GetParam();
    set_sink_state(PA_SINK_IDLE);
    if (c.state != PA_SINK_IDLE) set_sink_state(c.state);
    grow_buffer();
    AAudioStream* old = u_.stream;
    const int old_id = stream_id();

    ASSERT_TRUE(aaudio_host::raise_error(old_id, c.error));
    // A single turn must do the whole replacement: the first attempt waits for no back-off.
    sink_recover_stream(&u_);

    EXPECT_NE(log_text().find(c.log), std::string::npos) << log_text();
    if (!c.replaced) {
        EXPECT_EQ(u_.stream, old);
        EXPECT_EQ(aaudio_host::stats().opened, 1u);
        EXPECT_EQ(info_of(old_id).state, c.new_state);
        return;
    }
    ASSERT_NE(u_.stream, old);
    EXPECT_EQ(info_of(old_id).state, StreamState::closed);
    aaudio_host::StreamInfo fresh = info_of(stream_id());
    EXPECT_EQ(fresh.state, c.new_state);
    EXPECT_TRUE(fresh.has_error_callback);
    EXPECT_EQ(fresh.req_format, AAUDIO_FORMAT_PCM_I16);
    EXPECT_EQ(fresh.buffer_size, 768);
    EXPECT_EQ(u_.buffer_size, 768);
    // The old stream had two xruns. Were that count kept, the new stream's first xrun would not
    // look like a rise and the growth to 960 below would not happen.
    EXPECT_EQ(u_.xruns_seen, 0);
    EXPECT_EQ(u_.burst, 192);
    EXPECT_FALSE(u_.replace_pending);
    EXPECT_EQ(u_.retry_at, 0u);
    EXPECT_NE(log_text().find("aaudio-sink: replaced the stream, buffer 768 frames"), std::string::npos);

    // Growth goes on from there on the new stream.
    ASSERT_TRUE(aaudio_host::add_xruns(stream_id(), 1));
    pellam_adapt_buffer(&u_);
    EXPECT_EQ(u_.buffer_size, 960);

    // A late report of the replaced stream changes nothing.
    AAudioStream* now = u_.stream;
    // The old handle is already closed, so the callback may only compare it with the current
    // stream. Opened stays at 2, the first stream and its one replacement.
    sink_error_callback(old, &u_, AAUDIO_ERROR_DISCONNECTED);
    sink_recover_stream(&u_);
    EXPECT_EQ(u_.stream, now);
    EXPECT_EQ(aaudio_host::stats().opened, 2u);
    EXPECT_EQ(aaudio_host::stats().misuse, 0u);
}

// The row's name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, StreamLoss, ::testing::ValuesIn(kLosses),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamRecovery, FailedReopenKeepsTheOldStreamAndIsTriedAgain) {
    set_sink_state(PA_SINK_IDLE);
    AAudioStream* old = u_.stream;
    const int old_id = stream_id();
    // Set after SetUp() has opened the first stream, so the two failures hit the first two
    // attempts to reopen.
    aaudio_host::fail_open(2, AAUDIO_ERROR_UNAVAILABLE);

    ASSERT_TRUE(aaudio_host::raise_error(old_id, AAUDIO_ERROR_DISCONNECTED));
    // Read before the attempt, so the lower bound on retry_at holds however slowly the turn runs.
    const pa_usec_t before = pa_rtclock_now();
    sink_recover_stream(&u_);
    EXPECT_EQ(u_.stream, old);
    // The old stream is given up only once a new one is open; until then it is left running.
    EXPECT_EQ(info_of(old_id).state, StreamState::started);
    EXPECT_GE(u_.retry_at, before + 20 * PA_USEC_PER_MSEC);
    EXPECT_EQ(count("aaudio-sink: reopening the stream failed (AAUDIO_ERROR_UNAVAILABLE), retrying in 20 ms"), 1u)
        << log_text();

    // The second attempt fails after 20 ms and doubles the wait to 40 ms; the third opens. Each
    // back-off line must appear exactly once, so turns before retry_at neither try nor log.
    ASSERT_TRUE(recover_until([&] { return u_.stream != old; }));
    EXPECT_EQ(count("aaudio-sink: reopening the stream failed (AAUDIO_ERROR_UNAVAILABLE), retrying in 40 ms"), 1u)
        << log_text();
    EXPECT_EQ(info_of(old_id).state, StreamState::closed);
    EXPECT_EQ(info_of(stream_id()).state, StreamState::started);
    EXPECT_EQ(u_.retry_at, 0u);
    // One report, one replacement however many attempts it took.
    EXPECT_EQ(count("replacing the stream"), 1u);
}

struct StartCase {
    const char* name;
    int failures;
    aaudio_result_t error;
    bool replaced;       // the start's failure says the stream is gone
    // Not always the first failure's line: with three failures the waits are 20, 40 and 80 ms, and
    // the row looks for the 80 ms one.
    const char* first_log;
};

const StartCase kStarts[] = {
    {"internal_error_is_retried", 1, AAUDIO_ERROR_INTERNAL, false,
     "aaudio-sink: requestStart failed (AAUDIO_ERROR_INTERNAL), retrying in 20 ms"},
    {"three_failures_back_off", 3, AAUDIO_ERROR_UNAVAILABLE, false,
     "aaudio-sink: requestStart failed (AAUDIO_ERROR_UNAVAILABLE), retrying in 80 ms"},
    {"disconnected_replaces_the_stream", 1, AAUDIO_ERROR_DISCONNECTED, true,
     "aaudio-sink: requestStart failed (AAUDIO_ERROR_DISCONNECTED), replacing the stream in 20 ms"},
};

class FailedStart : public StreamRecovery, public ::testing::WithParamInterface<StartCase> {};

TEST_P(FailedStart, IsRetriedUntilTheStreamRuns) {
    const StartCase& c = GetParam();
    // Both ways into IDLE on one fixture: the second pass suspends the stream that the first got
    // running, so it also shows that the failure count began again from 0.
    for (pa_sink_state_t from : {PA_SINK_INIT, PA_SINK_SUSPENDED}) {
        SCOPED_TRACE(from == PA_SINK_INIT ? "first start" : "resume");
        if (from == PA_SINK_SUSPENDED) set_sink_state(PA_SINK_SUSPENDED);
        AAudioStream* before = u_.stream;
        // The log keeps growing, so only the text added in this pass is searched; otherwise the
        // second pass could match lines of the first.
        const std::string log_before = log_text();
        aaudio_host::fail_start(c.failures, c.error);

        set_sink_state(PA_SINK_IDLE);  // the hook's start fails
        EXPECT_TRUE(u_.start_pending);
        EXPECT_NE(info_of(stream_id()).state, StreamState::started);

        ASSERT_TRUE(recover_until([&] { return info_of(stream_id()).state == StreamState::started; }));
        const std::string added = log_text().substr(log_before.size());
        EXPECT_NE(added.find(c.first_log), std::string::npos) << added;
        char done[80];
        std::snprintf(done, sizeof done, "aaudio-sink: stream started after %d failed attempts", c.failures);
        EXPECT_NE(added.find(done), std::string::npos) << added;
        // Failures such as INTERNAL are retried on the same stream; only DISCONNECTED must end
        // with another one.
        EXPECT_EQ(u_.stream != before, c.replaced);
        EXPECT_FALSE(u_.start_pending);
        EXPECT_EQ(u_.retry_at, 0u);
        EXPECT_EQ(u_.failed_attempts, 0u);
    }
    EXPECT_EQ(aaudio_host::stats().misuse, 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, FailedStart, ::testing::ValuesIn(kStarts),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StreamRecovery, SuspendDropsAPendingStartAndResumeStartsAfresh) {
    // The hook's own start uses up this one failure, so a later start would succeed and show up in
    // the engine's count.
    aaudio_host::fail_start(1, AAUDIO_ERROR_INTERNAL);
    set_sink_state(PA_SINK_IDLE);
    ASSERT_TRUE(u_.start_pending);
    set_sink_state(PA_SINK_SUSPENDED);
    sink_recover_stream(&u_);
    EXPECT_FALSE(u_.start_pending);
    EXPECT_EQ(u_.retry_at, 0u);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));  // past the retry that was due
    sink_recover_stream(&u_);
    // The failed start counts as a request, so 1 means that no retry was made after the suspend.
    EXPECT_EQ(stream_info().start_requests, 1u);

    set_sink_state(PA_SINK_RUNNING);
    EXPECT_EQ(stream_info().state, StreamState::started);
    EXPECT_EQ(stream_info().start_requests, 2u);
}

TEST_F(StreamRecovery, NothingHappensOnceTheSinkIsUnlinked) {
    set_sink_state(PA_SINK_IDLE);
    set_sink_state(PA_SINK_UNLINKED);
    AAudioStream* old = u_.stream;
    // The stream still exists after the unlink and the error does reach it; it is the recovery
    // turn that must leave it alone.
    ASSERT_TRUE(aaudio_host::raise_error(stream_id(), AAUDIO_ERROR_DISCONNECTED));
    sink_recover_stream(&u_);
    EXPECT_EQ(u_.stream, old);
    EXPECT_EQ(aaudio_host::stats().opened, 1u);
}

}  // namespace
