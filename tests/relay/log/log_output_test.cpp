// SPDX-License-Identifier: MIT
// The queue between the relay's threads and standard error, with standard
// error on a pipe that is full and not read: every thread that logs goes on
// at once, and once the pipe is read again every line comes out whole, once,
// in its thread's order, or is in the count of dropped lines.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/log_output.h"
#include "log/relay_log.h"

namespace {

constexpr int THREADS = 8;
constexpr int LINES = 4000;

TEST(LogOutput, FullStderrDropsAndCountsButNeverHoldsAThread) {
    relay::relay_log_set_hook(nullptr);  // through the real output
    relay::log_output_start();
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    (void)fcntl(p[1], F_SETPIPE_SZ, 4096);
    // Full before the first line: the writer blocks on its first write.
    ASSERT_EQ(fcntl(p[1], F_SETFL, O_NONBLOCK), 0);
    const std::string fill = std::string(63, '#') + "\n";  // whole lines: a write that fits is atomic
    while (write(p[1], fill.data(), fill.size()) > 0) {
    }
    ASSERT_EQ(fcntl(p[1], F_SETFL, 0), 0);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p[1], STDERR_FILENO), STDERR_FILENO);
    close(p[1]);

    std::vector<std::thread> producers;
    for (int t = 0; t < THREADS; ++t) {
        producers.emplace_back([t] {
            char line[64];
            for (int i = 0; i < LINES; ++i) {
                snprintf(line, sizeof line, "t%d line %d", t, i);
                relay::log_output_echo(line);
            }
        });
    }
    for (auto& th : producers) th.join();  // a thread held by the full pipe would hang here

    // Read again until every line is accounted for.
    const std::regex echo(R"(VL-Relay: t(\d+) line (\d+))");
    const std::regex dropped(R"(log: (\d+) lines dropped \(standard error not keeping up\))");
    std::string text;
    uint64_t received = 0, reported = 0;
    std::map<int, int> last_of_thread;
    bool in_order = true, whole = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    size_t parsed = 0;
    char buf[65536];
    while (received + reported < static_cast<uint64_t>(THREADS) * LINES && std::chrono::steady_clock::now() < deadline) {
        pollfd pf{p[0], POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = text.find('\n', parsed)) != std::string::npos) {
            const std::string line = text.substr(parsed, nl - parsed);
            parsed = nl + 1;
            std::smatch m;
            if (std::regex_match(line, m, echo)) {
                ++received;
                const int t = std::stoi(m[1]), i = std::stoi(m[2]);
                auto it = last_of_thread.find(t);
                if (it != last_of_thread.end() && i <= it->second) in_order = false;
                last_of_thread[t] = i;
            } else if (std::regex_search(line, m, dropped)) {
                reported += std::stoull(m[1]);
            } else if (line.find_first_not_of('#') != std::string::npos) {
                whole = false;
            }
        }
    }
    ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
    close(saved);
    close(p[0]);

    EXPECT_EQ(received + reported, static_cast<uint64_t>(THREADS) * LINES);
    EXPECT_GT(reported, 0u) << "the pipe never held the writer up";
    EXPECT_GT(received, 0u);
    EXPECT_TRUE(in_order) << "lines of one thread out of order, or twice";
    EXPECT_TRUE(whole) << "a line that is neither ours nor the filler";
}

}  // namespace
