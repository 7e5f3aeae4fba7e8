// SPDX-License-Identifier: MIT
// The FIFO feeder thread against a reader played by the test: waiting for a
// reader, draining, a reader that stops reading or goes, and paths that are
// not FIFOs. The capture stream is the deterministic engine's, pumped here;
// the feeder runs on the real clock.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "fifo/fifo_feeder.h"
#include "mic/mic_fixture.h"

namespace {

using namespace relay_test;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kRelease = "mic-fifo: reader not draining - releasing the mic until it does";
constexpr const char* kDrainingAgain = "mic-fifo: reader draining again - mic back on";
constexpr const char* kStart = "mic start (mic-fifo wants it, 1 consumer(s))";
constexpr const char* kStop = "mic stop (mic-fifo was the last consumer)";
constexpr size_t kChunkBytes = 960;

class FifoFeeder : public MicTest {
protected:
    void SetUp() override {
        MicTest::SetUp();
        FakeClock::uninstall();  // the stall timer runs on real time
        std::signal(SIGPIPE, SIG_IGN);
        char tmpl[] = "/tmp/fifo_feeder_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/mic.fifo";
    }
    void TearDown() override {
        close_reader();
        relay::fifo_feeder_shutdown_for_test();
        MicTest::TearDown();
        std::system(("rm -rf " + dir_).c_str());
    }

    // Feeder set-up as at process start, and its shutdown (tests only).
    void start_feeder() { relay::fifo_feeder_setup(path_.c_str()); }
    void restart_feeder() {
        close_reader();
        relay::fifo_feeder_shutdown_for_test();
        while (!clients_.empty()) drop_client(clients_.back());
        relay::mic_state_reset_for_test();
        aaudio_host::reset();
        LogCapture::clear();
        unlink(path_.c_str());
    }

    void make_fifo() { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }
    // Opens the read end; a small pipe makes it fill after a few chunks.
    // Returns the pipe's size in bytes.
    int open_reader() {
        reader_ = open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(reader_, 0);
        return fcntl(reader_, F_SETPIPE_SZ, 4096);
    }
    void close_reader() {
        if (reader_ >= 0) close(reader_);
        reader_ = -1;
    }
    // Reads exactly n bytes, waiting for them.
    std::vector<int16_t> read_samples(size_t n, std::chrono::milliseconds timeout = 20s) {
        std::vector<int16_t> got(n);
        auto* p = reinterpret_cast<unsigned char*>(got.data());
        size_t have = 0;
        const auto end = Clock::now() + timeout;
        while (have < n * 2 && Clock::now() < end) {
            pollfd pf{reader_, POLLIN, 0};
            poll(&pf, 1, 20);
            const ssize_t r = read(reader_, p + have, n * 2 - have);
            if (r > 0) have += static_cast<size_t>(r);
        }
        got.resize(have / 2);
        return got;
    }
    // Everything the pipe holds now.
    std::vector<int16_t> drain_pipe() {
        std::vector<int16_t> all;
        int16_t buf[2048];
        for (ssize_t r; (r = read(reader_, buf, sizeof buf)) > 0;) all.insert(all.end(), buf, buf + r / 2);
        return all;
    }

    // The moment a log line containing `needle` was first seen.
    static std::optional<Clock::time_point> seen(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
        if (!wait_for([&] { return LogCapture::contains(needle); }, timeout)) return std::nullopt;
        return Clock::now();
    }
    static size_t count(const std::string& needle) { return LogCapture::matching(needle).size(); }
    static size_t index_of(const std::string& needle) {
        const auto lines = LogCapture::lines();
        for (size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(needle) != std::string::npos) return i;
        return lines.size();
    }
    static bool capture_running() {
        aaudio_host::StreamInfo s;
        return aaudio_host::stream_info(capture_id(), &s) && s.state == aaudio_host::StreamState::started;
    }

    // One capture block of `frames` stereo frames, every sample j / 128 (an
    // exact binary fraction, so the FIFO sample is j x 32767 / 128 rounded).
    static void pump_constant(int j, int32_t frames = 480) {
        std::vector<float> block(static_cast<size_t>(frames) * 2, static_cast<float>(j) / 128.0f);
        ASSERT_EQ(aaudio_host::pump(capture_id(), frames, nullptr, block.data()), AAUDIO_CALLBACK_RESULT_CONTINUE);
    }
    static int16_t fifo_value(int j) {
        const int twice = j * 32767 * 2;  // round half away from zero, in integers
        return static_cast<int16_t>((twice + (j >= 0 ? 128 : -128)) / 256);
    }

    std::string connected_line() const { return "mic-fifo: reader connected on " + path_ + " (s16le 48000 Hz mono)"; }

    std::string dir_, path_;
    int reader_ = -1;
};

TEST_F(FifoFeeder, NoReaderOrNoFifoYetIsRetriedWithoutALogLine) {
    relay::verbose_log.store(true);
    for (bool fifo_exists : {false, true}) {
        SCOPED_TRACE(fifo_exists ? "FIFO without reader (ENXIO)" : "no FIFO (ENOENT)");
        restart_feeder();
        if (fifo_exists) make_fifo();
        start_feeder();
        // Long enough for a few attempts; a line would appear with the first.
        std::this_thread::sleep_for(1200ms);
        const auto lines = LogCapture::matching("mic-fifo:");
        ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? std::string("no line") : lines.back());
        EXPECT_NE(lines[0].find("mic-fifo: will write"), std::string::npos);

        // The attempts go on: a reader that comes is found.
        if (!fifo_exists) make_fifo();
        open_reader();
        EXPECT_TRUE(seen(connected_line()));
    }
}

TEST_F(FifoFeeder, OtherOpenErrorsAreLoggedOnlyInVerboseMode) {
    for (bool verbose : {true, false}) {
        SCOPED_TRACE(verbose ? "verbose" : "quiet");
        restart_feeder();
        relay::verbose_log.store(verbose);
        start_feeder();  // the path does not exist yet: accepted
        ASSERT_EQ(mkdir(path_.c_str(), 0700), 0);
        const std::string line = "mic-fifo: open " + path_ + ": " + strerror(EISDIR);
        if (verbose) {
            EXPECT_TRUE(seen(line));
        } else {
            std::this_thread::sleep_for(1200ms);
            EXPECT_EQ(count(line), 0u);
        }
        relay::fifo_feeder_shutdown_for_test();
        rmdir(path_.c_str());
    }
}

TEST_F(FifoFeeder, ReaderConnectsTakesTheMicAndGetsWholeChunksOfTheCapture) {
    make_fifo();
    start_feeder();
    EXPECT_TRUE(LogCapture::contains("mic-fifo: will write s16le 48000 Hz mono to " + path_ +
                                     " once a reader creates and opens it (module-pipe-source file=" + path_ +
                                     " format=s16le rate=48000 channels=1)"));
    ASSERT_EQ(input_streams().size(), 1u);  // opened at set-up, not started
    EXPECT_EQ(input_streams()[0].state, aaudio_host::StreamState::open);
    EXPECT_EQ(input_streams()[0].req_perf, AAUDIO_PERFORMANCE_MODE_LOW_LATENCY);

    open_reader();
    ASSERT_TRUE(seen(kStart));
    EXPECT_LT(index_of(connected_line()), index_of(kStart));
    EXPECT_EQ(consumers(), 1);

    // Fewer than 480 samples are not written; the 480th brings the chunk.
    pump_constant(37, 200);
    EXPECT_TRUE(read_samples(1, 300ms).empty());
    pump_constant(-90, 280);
    pump_constant(101, 480);
    const std::vector<int16_t> got = read_samples(960);
    ASSERT_EQ(got.size(), 960u);
    for (size_t k = 0; k < got.size(); ++k) {
        const int j = k < 200 ? 37 : k < 480 ? -90 : 101;
        ASSERT_EQ(got[k], fifo_value(j)) << "sample " << k;
    }
}

TEST_F(FifoFeeder, StalledReaderReleasesTheMicAfterTwoSecondsAndResumesWithFreshSamples) {
    make_fifo();
    start_feeder();
    const int pipe_bytes = open_reader();
    ASSERT_GE(pipe_bytes, static_cast<int>(kChunkBytes));
    ASSERT_TRUE(seen(kStart));

    // The pipe is empty now; it fills, and two chunks more wait in the buffer.
    const auto empty_at = Clock::now();
    const size_t in_pipe = static_cast<size_t>(pipe_bytes) / kChunkBytes * 480;
    for (size_t pumped = 0; pumped < in_pipe + 960; pumped += 480) pump_constant(50);
    const auto released = seen(kRelease);
    ASSERT_TRUE(released);
    EXPECT_GT(*released - empty_at, 2s);
    ASSERT_TRUE(seen(kStop));
    EXPECT_EQ(consumers(), 0);
    EXPECT_FALSE(capture_running());

    // Reading again: what the pipe held, one probe of silence, then, once the
    // mic is back, only samples captured after that.
    std::vector<int16_t> stream = read_samples(in_pipe + 480);
    ASSERT_TRUE(seen(kDrainingAgain));
    ASSERT_TRUE(wait_for([] { return count(kStart) == 2; }));
    EXPECT_LT(index_of(kRelease), index_of(kDrainingAgain));
    pump_constant(-20);
    const std::vector<int16_t> fresh = read_samples(480);
    stream.insert(stream.end(), fresh.begin(), fresh.end());
    const std::vector<int16_t> rest = drain_pipe();
    stream.insert(stream.end(), rest.begin(), rest.end());

    ASSERT_EQ(stream.size(), in_pipe + 480 + 480);
    for (size_t k = 0; k < stream.size(); ++k) {
        const int16_t want = k < in_pipe ? fifo_value(50) : k < in_pipe + 480 ? 0 : fifo_value(-20);
        ASSERT_EQ(stream[k], want) << "sample " << k;
    }
}

TEST_F(FifoFeeder, OneAcceptedChunkRestartsTheStallTimer) {
    // The check needs the test thread to read well inside the first two
    // seconds of the stall; a starved attempt is done again.
    for (int attempt = 0; attempt < 3; ++attempt) {
        SCOPED_TRACE(attempt);
        restart_feeder();
        make_fifo();
        start_feeder();
        const int pipe_bytes = open_reader();
        ASSERT_TRUE(seen(kStart));
        const auto empty_at = Clock::now();
        const size_t in_pipe = static_cast<size_t>(pipe_bytes) / kChunkBytes * 480;
        // The pipe fills and one chunk waits in the buffer: refused.
        for (size_t pumped = 0; pumped < in_pipe + 480; pumped += 480) pump_constant(1);

        std::this_thread::sleep_until(empty_at + 700ms);
        const auto read_at = Clock::now();
        // Room again (a pipe only takes new data once a whole page is read):
        // the waiting chunk is accepted, and there is nothing more to write.
        ASSERT_EQ(read_samples(in_pipe).size(), in_pipe);
        const bool in_time = Clock::now() - empty_at < 1900ms && !LogCapture::contains(kRelease);
        if (!in_time) continue;
        ASSERT_EQ(read_samples(480).size(), 480u);

        // Fresh refusals time a stall of their own.
        for (size_t pumped = 0; pumped < in_pipe + 480; pumped += 480) pump_constant(2);
        const auto released = seen(kRelease);
        ASSERT_TRUE(released);
        EXPECT_GT(*released - read_at, 2s);
        return;
    }
    FAIL() << "the test thread never got to read in time";
}

TEST_F(FifoFeeder, ReaderThatGoesIsReportedAndTheNextOneIsServed) {
    struct Case {
        const char* name;
        bool stall_first;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"while draining", false, "mic-fifo: write failed (" + std::to_string(EPIPE) + ") - reader gone"},
        {"while stalled", true, "mic-fifo: reader gone (" + std::to_string(EPIPE) + ") - waiting for the next one"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        restart_feeder();
        make_fifo();
        start_feeder();
        const int pipe_bytes = open_reader();
        ASSERT_TRUE(seen(kStart));
        if (k.stall_first) {
            for (int pumped = 0; pumped < pipe_bytes / 2 + 960; pumped += 480) pump_constant(3);
            ASSERT_TRUE(seen(kRelease));
            close_reader();  // the next probe fails
        } else {
            pump_constant(3);
            ASSERT_EQ(read_samples(480).size(), 480u);
            close_reader();
            pump_constant(4);  // the next chunk fails
        }
        ASSERT_TRUE(seen(k.line));
        // The line comes before the feeder closes its end. A reader that
        // opened in between would share the old pipe and read what the
        // stalled reader left in it, so the next one comes once it is closed.
        relay::fifo_feeder* feeder = relay::mic_state.fifo.load();
        ASSERT_NE(feeder, nullptr);
        ASSERT_TRUE(wait_for([&] { return feeder->reader_state.load() == relay::FIFO_NO_READER; }));
        EXPECT_EQ(count(kStop), 1u);
        EXPECT_EQ(consumers(), 0);

        open_reader();
        ASSERT_TRUE(wait_for([&] { return count(connected_line()) == 2 && count(kStart) == 2; }));
        pump_constant(5);
        const std::vector<int16_t> got = read_samples(480);
        ASSERT_EQ(got.size(), 480u);
        EXPECT_EQ(got.front(), fifo_value(5));
    }
}

TEST_F(FifoFeeder, PathThatIsARegularFileAtStartDisablesTheFeederOnly) {
    { std::FILE* f = std::fopen(path_.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }
    start_feeder();
    EXPECT_TRUE(LogCapture::contains("mic-fifo: " + path_ + " exists and is not a FIFO"));
    EXPECT_LT(index_of("exists and is not a FIFO"), index_of("mic-fifo: disabled"));
    EXPECT_EQ(relay::mic_state.fifo.load(), nullptr);
    EXPECT_TRUE(input_streams().empty());

    // The microphone still serves clients.
    relay::relay_client* c = attached_client(1);
    relay::mic_consumers_adjust(+1, "client1");
    pump_constant(10);
    EXPECT_EQ(c->in_ring.load()->write_index.load(), 480u);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    relay::mic_consumers_adjust(-1, "client1");
}

TEST_F(FifoFeeder, RegularFilePutInPlaceLaterIsNeverWrittenAndAFifoLaterIsServed) {
    start_feeder();  // no path yet
    relay::relay_client* c = attached_client(1);
    relay::mic_consumers_adjust(+1, "client1");  // the capture runs all along
    { std::FILE* f = std::fopen(path_.c_str(), "w"); ASSERT_NE(f, nullptr); std::fclose(f); }

    const std::string refused = "mic-fifo: " + path_ + " is not a FIFO - not writing to it";
    ASSERT_TRUE(seen(refused));
    relay::ring_header* in = c->in_ring.load();
    for (int i = 0; i < 20; ++i) {
        pump_constant(7);
        // The client reads them all: the relay keeps no more than 4096 of
        // its 9600 frames queued (ring_max_fill), and 20 * 480 are more.
        in->read_index.store(in->write_index.load());
        std::this_thread::sleep_for(60ms);  // spans two attempts or more
    }
    EXPECT_EQ(count(refused), 1u);  // said once, not every attempt
    EXPECT_EQ(count("reader connected"), 0u);
    EXPECT_EQ(consumers(), 1);
    struct stat st;
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(c->in_ring.load()->write_index.load(), 20u * 480u);

    ASSERT_EQ(unlink(path_.c_str()), 0);
    make_fifo();
    open_reader();
    ASSERT_TRUE(seen(connected_line()));
    ASSERT_TRUE(wait_for([] { return consumers() == 2; }));
    pump_constant(8);
    const std::vector<int16_t> got = read_samples(480);
    ASSERT_EQ(got.size(), 480u);
    EXPECT_EQ(got.back(), fifo_value(8));
    relay::mic_consumers_adjust(-1, "client1");
}

}  // namespace
