// SPDX-License-Identifier: MIT
// Two relays started with the same --mic-fifo: only one feeds it. The test
// reads the FIFO itself. Each relay captures its own tone (440 Hz and
// 1000 Hz), so interleaved chunks of both would show in the zero crossings of
// every 100 ms of what was read. The second relay says it is locked out and
// serves its clients as usual; when the first exits, it takes the FIFO over.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "pattern_client.h"
#include "relay_harness.h"

namespace {

using namespace relay_process;

constexpr size_t BLOCK = 4800;  // samples: 100 ms at 48 kHz

// Which tone a block of samples is, by its sign changes: 440 Hz gives about
// 88 per 100 ms, 1000 Hz about 200, a mix of 960-byte chunks of both in between.
int tone_of(const int16_t* s) {
    int crossings = 0;
    for (size_t i = 1; i < BLOCK; ++i)
        if ((s[i - 1] < 0) != (s[i] < 0)) ++crossings;
    if (crossings >= 78 && crossings <= 98) return 440;
    if (crossings >= 185 && crossings <= 215) return 1000;
    return crossings;  // neither: reported as it is
}

// Drains the FIFO all the time (a reader that stops would stall the feeder)
// and keeps every sample.
class FifoReader {
public:
    explicit FifoReader(const std::string& path) {
        fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ >= 0) thread_ = std::thread([this] { run(); });
    }
    ~FifoReader() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (fd_ >= 0) close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    size_t samples() const {
        std::lock_guard<std::mutex> g(mu_);
        return samples_.size();
    }
    // The tones of `blocks` blocks from sample `from` on, once they have come.
    std::vector<int> tones(size_t from, size_t blocks, std::chrono::milliseconds timeout) const {
        test_support::wait_until([&] { return samples() >= from + blocks * BLOCK; }, timeout);
        std::lock_guard<std::mutex> g(mu_);
        std::vector<int> out;
        for (size_t b = 0; b < blocks && from + (b + 1) * BLOCK <= samples_.size(); ++b)
            out.push_back(tone_of(samples_.data() + from + b * BLOCK));
        return out;
    }

private:
    void run() {
        int16_t buf[BLOCK];
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = read(fd_, buf, sizeof buf);
            if (n <= 0) {
                // No writer at the moment (end of file): wait for the next one.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            std::lock_guard<std::mutex> g(mu_);
            samples_.insert(samples_.end(), buf, buf + n / 2);
        }
    }

    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<int16_t> samples_;
    std::thread thread_;
};

TEST(FifoLock, SecondRelayLeavesTheFifoToTheFirstAndTakesItOverLater) {
    test_support::TempDir dir;
    const std::string fifo = dir.file("mic.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    FifoReader reader(fifo);
    ASSERT_TRUE(reader.ok());

    Relay first{RelayOptions{{"--log", "--mic-fifo", fifo}, {{"AAUDIO_HOST_CAPTURE", "tone:440"}}, false}};
    ASSERT_TRUE(first.started()) << first.log();
    ASSERT_TRUE(first.wait_log("mic-fifo: reader connected on " + fifo)) << first.log();

    Relay second{RelayOptions{{"--log", "--mic-fifo", fifo}, {{"AAUDIO_HOST_CAPTURE", "tone:1000"}}, true}};
    ASSERT_TRUE(second.started()) << second.log();
    ASSERT_TRUE(second.wait_log("mic-fifo: " + fifo + " is fed by another relay - not feeding it")) << second.log();

    // The locked-out relay serves as ever.
    PatternClient good;
    ASSERT_TRUE(good.start(second.socket_path(), 1));
    int good_stream = -1;
    for (auto& s : engine_streams(second))
        if (s["dir"] == "output") good_stream = std::stoi(s["id"]);

    // Two seconds of what the FIFO carries from now on: the first relay's tone alone.
    const std::vector<int> before = reader.tones(reader.samples(), 20, 30s);
    ASSERT_EQ(before.size(), 20u);
    for (size_t i = 0; i < before.size(); ++i) EXPECT_EQ(before[i], 440) << "block " << i;
    EXPECT_EQ(second.process().stderr_count("mic-fifo: reader connected"), 0u) << second.log();

    good.join();
    const bool late = good.was_late();
    good.raw().close();
    ASSERT_TRUE(second.wait_log("[1] gone")) << second.log();
    ASSERT_GT(good_stream, 0);
    expect_pattern_intact(second, good_stream, late);

    // The first one goes; the second takes the lock and the FIFO.
    EXPECT_EQ(first.stop(), 0);
    ASSERT_TRUE(second.wait_log("mic-fifo: reader connected on " + fifo, 30s)) << second.log();
    // Two blocks' grace for what was in the FIFO around the change.
    const std::vector<int> after = reader.tones(reader.samples() + 2 * BLOCK, 20, 30s);
    ASSERT_EQ(after.size(), 20u);
    for (size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i], 1000) << "block " << i;
    EXPECT_TRUE(second.process().running());
}

}  // namespace
