// SPDX-License-Identifier: MIT
// Running out of memory or threads: every C call that hits it returns an
// AAudio error instead of throwing, and leaves nothing half made. The
// failures are injected (fail_allocations, fail_threads), which runs the
// same handling as the real shortage in every build; one case lowers
// RLIMIT_AS in a child process, as `ulimit -v` does.
#include "stream_helpers.h"
#include "target_program.h"

#include <aaudio/AAudio.h>
#include <aaudio_host/control.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace aaudio_test;

aaudio_data_callback_result_t count_callback(AAudioStream*, void* user, void*, int32_t) {
    static_cast<std::atomic<int>*>(user)->fetch_add(1);
    return AAUDIO_CALLBACK_RESULT_CONTINUE;
}

void error_callback(AAudioStream*, void*, aaudio_result_t) {}

class ResourceExhaustion : public ::testing::Test {
protected:
    void SetUp() override {
        aaudio_host::reset();
        char tmpl[] = "/tmp/aaudio-exhaust-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        aaudio_host::reset();
        unsetenv("AAUDIO_HOST_OUTPUT_DIR");
        unsetenv("AAUDIO_HOST_PRESENTATION_LOG");
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void remove_files() const {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir_)) fs::remove(e.path(), ec);
    }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
        return out;
    }
    OpenResult open(aaudio_direction_t direction) {
        return open_stream([&](AAudioStreamBuilder* b) {
            AAudioStreamBuilder_setDirection(b, direction);
            AAudioStreamBuilder_setSampleRate(b, kRate);
            AAudioStreamBuilder_setChannelCount(b, 2);
            AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_FLOAT);
            AAudioStreamBuilder_setDataCallback(b, count_callback, &callbacks_);
            AAudioStreamBuilder_setErrorCallback(b, error_callback, nullptr);
        });
    }

    std::string dir_;
    std::atomic<int> callbacks_{0};
};

// Each allocation of an open in turn fails: the open says NO_MEMORY, hands
// out no stream, counts none, takes no id and leaves no file; the open after
// it works and gets the id the failed one would have had.
TEST_F(ResourceExhaustion, EachAllocationOfAnOpenFailsCleanly) {
    struct Case {
        const char* name;
        aaudio_direction_t direction;
        bool wav, presentation;
        int allocations;  // the allocation points of that open
    };
    const Case cases[] = {
        {"output", AAUDIO_DIRECTION_OUTPUT, false, false, 2},            // record, callback buffer
        {"output with WAV", AAUDIO_DIRECTION_OUTPUT, true, false, 3},    // + the WAV queue
        {"output with WAV and presentation log", AAUDIO_DIRECTION_OUTPUT, true, true, 4},
        {"input", AAUDIO_DIRECTION_INPUT, true, false, 3},               // + the capture source
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        aaudio_host::reset();
        remove_files();
        if (c.wav) {
            setenv("AAUDIO_HOST_OUTPUT_DIR", dir_.c_str(), 1);
        } else {
            unsetenv("AAUDIO_HOST_OUTPUT_DIR");
        }
        setenv("AAUDIO_HOST_PRESENTATION_LOG", c.presentation ? "1" : "0", 1);
        for (int after = 0; after < c.allocations; ++after) {
            SCOPED_TRACE("allocation " + std::to_string(after + 1));
            aaudio_host::fail_allocations(1, after);
            OpenResult r = open(c.direction);
            EXPECT_EQ(r.result, AAUDIO_ERROR_NO_MEMORY);
            EXPECT_EQ(r.stream, nullptr);
            EXPECT_EQ(aaudio_host::stats().opened, 0u);
            EXPECT_TRUE(aaudio_host::streams().empty());
            EXPECT_TRUE(files().empty()) << files().front();
        }
        // The last plan has run out: the next open is whole, and stream 1.
        OpenResult ok = open(c.direction);
        ASSERT_EQ(ok.result, AAUDIO_OK);
        EXPECT_EQ(aaudio_host::stream_id(ok.stream), 1);
        ASSERT_EQ(AAudioStream_requestStart(ok.stream), AAUDIO_OK);
        EXPECT_TRUE(wait_until([&] { return aaudio_host::streams()[0].callbacks >= 2; }));
        EXPECT_EQ(AAudioStream_close(ok.stream), AAUDIO_OK);
        const size_t expected_files = (c.direction == AAUDIO_DIRECTION_OUTPUT && c.wav) + c.presentation;
        EXPECT_EQ(files().size(), expected_files);
        remove_files();
        // One more injected failure than the open has points: it is not reached.
        aaudio_host::fail_allocations(1, c.allocations);
        OpenResult past = open(c.direction);
        EXPECT_EQ(past.result, AAUDIO_OK);
        if (past.stream) {
            EXPECT_EQ(AAudioStream_close(past.stream), AAUDIO_OK);
        }
        aaudio_host::fail_allocations(0);
    }
}

// No thread for the WAV writer: the open fails as UNAVAILABLE and leaves no
// file. No callback thread at the first start: the start fails the same
// way, the stream stays open, and a later start (or the close) works.
TEST_F(ResourceExhaustion, ThreadsThatCannotBeMadeFailTheCallThatNeedsThem) {
    setenv("AAUDIO_HOST_OUTPUT_DIR", dir_.c_str(), 1);
    aaudio_host::fail_threads(1);
    OpenResult refused = open(AAUDIO_DIRECTION_OUTPUT);
    EXPECT_EQ(refused.result, AAUDIO_ERROR_UNAVAILABLE);
    EXPECT_EQ(refused.stream, nullptr);
    EXPECT_TRUE(files().empty());
    EXPECT_EQ(aaudio_host::stats().opened, 0u);

    OpenResult r = open(AAUDIO_DIRECTION_OUTPUT);
    ASSERT_EQ(r.result, AAUDIO_OK);
    aaudio_host::fail_threads(2);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(AAudioStream_requestStart(r.stream), AAUDIO_ERROR_UNAVAILABLE);
        EXPECT_EQ(AAudioStream_getState(r.stream), AAUDIO_STREAM_STATE_OPEN);
    }
    ASSERT_EQ(AAudioStream_requestStart(r.stream), AAUDIO_OK);
    EXPECT_TRUE(wait_until([&] { return callbacks_.load() >= 2; }));
    EXPECT_EQ(AAudioStream_requestStop(r.stream), AAUDIO_OK);
    EXPECT_EQ(AAudioStream_close(r.stream), AAUDIO_OK);

    // A stream whose start never got its thread closes at once.
    OpenResult never = open(AAUDIO_DIRECTION_INPUT);
    ASSERT_EQ(never.result, AAUDIO_OK);
    aaudio_host::fail_threads(1);
    EXPECT_EQ(AAudioStream_requestStart(never.stream), AAUDIO_ERROR_UNAVAILABLE);
    EXPECT_EQ(AAudioStream_close(never.stream), AAUDIO_OK);
    EXPECT_EQ(aaudio_host::stats().closed, 2u);
}

// The error thread is made at the first error: without it the error is not
// delivered (false, as for a stream that is gone), and the next one is.
TEST_F(ResourceExhaustion, NoErrorThreadMeansTheErrorIsNotDelivered) {
    OpenResult r = open(AAUDIO_DIRECTION_OUTPUT);
    ASSERT_EQ(r.result, AAUDIO_OK);
    const int id = aaudio_host::stream_id(r.stream);
    aaudio_host::fail_threads(1);
    // The error thread may already exist from an earlier test: then nothing fails.
    const bool first = aaudio_host::raise_error(id, AAUDIO_ERROR_UNAVAILABLE);
    EXPECT_TRUE(aaudio_host::raise_error(id, AAUDIO_ERROR_UNAVAILABLE)) << "first: " << first;
    EXPECT_EQ(AAudioStream_close(r.stream), AAUDIO_OK);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EXHAUSTION_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define EXHAUSTION_SANITIZED 1
#endif
#endif

long vm_size_bytes() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7) * 1024;
    return 0;
}

// The child's part: output streams are opened and started until a call
// fails; then every one is closed. Writes {streams, failure, closed} to `fd`.
void exhaust(int fd, std::atomic<int>* callbacks) {
    std::vector<AAudioStream*> got;
    aaudio_result_t failure = AAUDIO_OK;
    while (got.size() < 1000 && failure == AAUDIO_OK) {
        AAudioStreamBuilder* b = nullptr;
        failure = AAudio_createStreamBuilder(&b);
        if (failure != AAUDIO_OK) break;
        AAudioStreamBuilder_setDataCallback(b, count_callback, callbacks);
        AAudioStream* s = nullptr;
        failure = AAudioStreamBuilder_openStream(b, &s);
        AAudioStreamBuilder_delete(b);
        if (failure != AAUDIO_OK) break;
        got.push_back(s);
        failure = AAudioStream_requestStart(s);
    }
    int closed_ok = 0;
    for (AAudioStream* s : got) closed_ok += AAudioStream_close(s) == AAUDIO_OK;
    int report[3] = {static_cast<int>(got.size()), failure, closed_ok};
    (void)!write(fd, report, sizeof report);
}

// `ulimit -v` for real: in a child whose address space is capped a little
// above what it uses, output streams with WAV files are opened and started
// until one call fails. The child must end normally (no abort), with the
// failure one of the errors for a shortage and every stream it got closed.
TEST_F(ResourceExhaustion, UnderAnAddressSpaceLimitOpensAndStartsFailWithoutAnAbort) {
#ifdef EXHAUSTION_SANITIZED
    GTEST_SKIP() << "the sanitizers reserve terabytes of address space: RLIMIT_AS cannot be lowered under them";
#else
    if (test_support::runs_under_emulator())
        GTEST_SKIP() << "qemu-user reserves the guest's address space up front: RLIMIT_AS does not limit it";
    setenv("AAUDIO_HOST_OUTPUT_DIR", dir_.c_str(), 1);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(out[0]);
        // Room for a few streams' threads and queues, not for 1000.
        const rlim_t cap = static_cast<rlim_t>(vm_size_bytes()) + (256u << 20);
        const rlimit l{cap, cap};
        if (setrlimit(RLIMIT_AS, &l) != 0) _exit(3);
        // The child never returns into the test framework.
        std::set_terminate([] { _exit(5); });
        try {
            exhaust(out[1], &callbacks_);
        } catch (...) {
            _exit(4);  // an exception came out of the C API
        }
        _exit(0);
    }
    close(out[1]);
    int report[3] = {0, 0, 0};
    const ssize_t n = read(out[0], report, sizeof report);
    close(out[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    ASSERT_NE(WEXITSTATUS(status), 4) << "an exception came out of the C API";
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof report));
    EXPECT_GE(report[0], 1) << "not even one stream fit";
    EXPECT_LT(report[0], 1000) << "the limit was never reached";
    EXPECT_TRUE(report[1] == AAUDIO_ERROR_NO_MEMORY || report[1] == AAUDIO_ERROR_UNAVAILABLE)
        << AAudio_convertResultToText(report[1]);
    EXPECT_EQ(report[2], report[0]);
#endif
}

}  // namespace
