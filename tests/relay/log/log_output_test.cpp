// SPDX-License-Identifier: MIT
// The queue between the relay's threads and standard error, with standard
// error on a pipe that is full and not read: every thread that logs goes on
// at once, and once the pipe is read again every line comes out whole, once,
// in its thread's order, or is in the count of dropped lines. And the one
// dated form every line has there.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "log/log_output.h"
#include "log/relay_log.h"
#include "log_lines.h"

namespace {

constexpr int THREADS = 8;
constexpr int LINES = 4000;
// The reader gives up only when standard error has been silent this long:
// under qemu on a loaded machine a pass can take many times the native one,
// but a writer that is stuck never writes again.
constexpr auto SILENCE = std::chrono::seconds(60);

// Reads the decimal number at the front of `s` into *v and drops it from `s`;
// false when `s` does not start with a digit. (std::regex costs a lot per
// line under emulation, and this test reads tens of thousands of them.)
bool take_number(std::string_view& s, uint64_t* v) {
    size_t n = 0;
    uint64_t x = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9' && n < 19) x = x * 10 + static_cast<uint64_t>(s[n++] - '0');
    if (n == 0) return false;
    *v = x;
    s.remove_prefix(n);
    return true;
}

bool take(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

// A line of the log (log_lines.h) whose text is "t<thread> line <index>".
bool parse_echo(std::string_view s, uint64_t* t, uint64_t* i) {
    const auto text = test_support::relay_log_text(s);
    if (!text) return false;
    std::string_view rest = *text;
    return take(rest, "t") && take_number(rest, t) && take(rest, " line ") && take_number(rest, i) && rest.empty();
}

// A line of the log whose text is "log: <n> lines dropped (standard error not
// keeping up)".
bool parse_dropped(std::string_view s, uint64_t* n) {
    constexpr std::string_view tail = " lines dropped (standard error not keeping up)";
    const auto text = test_support::relay_log_text(s);
    if (!text) return false;
    std::string_view rest = *text;
    return take(rest, "log: ") && take_number(rest, n) && rest == tail;
}

TEST(LogOutputParse, ReadsOnlyWholeLinesOfTheirShape) {
    uint64_t t = 0, i = 0, n = 0;
    EXPECT_TRUE(parse_echo("2027-01-02 03:04:05.678    12    13 I VL-Relay: t3 line 1234", &t, &i));
    EXPECT_EQ(t, 3u);
    EXPECT_EQ(i, 1234u);
    EXPECT_TRUE(parse_echo("2027-01-02 03:04:05.678 123456 1234567 I VL-Relay: t3 line 1", &t, &i));
    EXPECT_FALSE(parse_echo("2027-01-02 03:04:05.678    12    13 I VL-Relay: t3 line 12VL-Relay: t3 line 13", &t, &i));
    EXPECT_FALSE(parse_echo("2027-01-02 03:04:05.678    12    13 I VL-Relay: t3 line ", &t, &i));
    EXPECT_FALSE(parse_echo("VL-Relay: t3 line 1", &t, &i));
    EXPECT_FALSE(parse_echo("##2027-01-02 03:04:05.678    12    13 I VL-Relay: t3 line 1", &t, &i));
    EXPECT_FALSE(parse_echo("2027-01-02 03:04:05    12    13 I VL-Relay: t3 line 1", &t, &i));
    EXPECT_FALSE(parse_echo("2027-01-02 03:04:05.678    12    13 I VL-Relayx: t3 line 1", &t, &i));
    EXPECT_FALSE(parse_echo("2027-01-02 03:04:05.678    12    13 Q VL-Relay: t3 line 1", &t, &i));
    EXPECT_TRUE(parse_dropped(
        "2027-01-02 03:04:05.678    12    13 I VL-Relay: log: 977 lines dropped (standard error not keeping up)", &n));
    EXPECT_EQ(n, 977u);
    EXPECT_FALSE(parse_dropped("2027-01-02 03:04:05.678    12    13 I VL-Relay: log: 977 lines dropped (standard error not keep", &n));
    EXPECT_FALSE(parse_dropped("2027-01-02 03:04:05.678    12    13 I VL-Relay: log:  lines dropped (standard error not keeping up)", &n));
}

// The writer's own form, read back from standard error: every field of a line
// as the documentation gives it, the time the one the line was logged at.
TEST(LogOutput, EveryLineInTheOneDatedForm) {
    relay::relay_log_set_hook(nullptr);
    relay::log_output_start();
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p[1], STDERR_FILENO), STDERR_FILENO);
    close(p[1]);
    const time_t before = time(nullptr);
    relay::log_output_echo("the echo, as on the device");
    relay::relay_log("relay_log %d", 42);
    relay::log_output_flush(60000);
    const time_t after = time(nullptr);
    ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
    close(saved);
    std::string text;
    char buf[4096];
    pollfd pf{p[0], POLLIN, 0};
    while (poll(&pf, 1, 0) > 0) {
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    close(p[0]);

    std::vector<std::string> texts;
    for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = text.substr(begin, end - begin);
        const auto l = test_support::parse_log_line(line);
        ASSERT_TRUE(l) << "not in the log's form: " << line;
        EXPECT_EQ(l->pid, static_cast<long>(getpid())) << line;
        EXPECT_GT(l->tid, 0) << line;
        EXPECT_EQ(l->priority, 'I') << line;
        EXPECT_EQ(l->tag, "VL-Relay") << line;
        tm at{};
        at.tm_year = l->year - 1900;
        at.tm_mon = l->month - 1;
        at.tm_mday = l->day;
        at.tm_hour = l->hour;
        at.tm_min = l->minute;
        at.tm_sec = l->second;
        at.tm_isdst = -1;
        const time_t stamp = mktime(&at);  // the line's local time
        EXPECT_GE(stamp, before) << line;
        EXPECT_LE(stamp, after) << line;
        EXPECT_LT(l->millisecond, 1000) << line;
        texts.emplace_back(l->text);
    }
    // On the device relay_log's line goes to logd and the echo is a copy of
    // it; here liblog's line is the only copy, so each text is there once.
    EXPECT_EQ(texts, (std::vector<std::string>{"the echo, as on the device", "relay_log 42"})) << text;
}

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

    // Read again until every line is accounted for, or until the writer has
    // gone silent (it writes as fast as we read, so silence means stuck).
    std::string text;
    uint64_t received = 0, reported = 0;
    std::map<uint64_t, uint64_t> last_of_thread;
    bool in_order = true, whole = true;
    auto last_progress = std::chrono::steady_clock::now();
    size_t parsed = 0;
    char buf[65536];
    while (received + reported < static_cast<uint64_t>(THREADS) * LINES &&
           std::chrono::steady_clock::now() - last_progress < SILENCE) {
        pollfd pf{p[0], POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        last_progress = std::chrono::steady_clock::now();
        text.append(buf, static_cast<size_t>(n));
        size_t nl;
        while ((nl = text.find('\n', parsed)) != std::string::npos) {
            const std::string_view line(text.data() + parsed, nl - parsed);
            parsed = nl + 1;
            uint64_t t = 0, i = 0, lost = 0;
            if (parse_echo(line, &t, &i)) {
                ++received;
                auto it = last_of_thread.find(t);
                if (it != last_of_thread.end() && i <= it->second) in_order = false;
                last_of_thread[t] = i;
            } else if (parse_dropped(line, &lost)) {
                reported += lost;
            } else if (line.find_first_not_of('#') != std::string_view::npos) {
                whole = false;
            }
        }
        text.erase(0, parsed);
        parsed = 0;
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

// Standard error read slowly while the threads go on logging: the queue is
// full again each time the writer has emptied it, and the drop notice the
// writer logs then must not be lost with the count it carries.
TEST(LogOutput, DropCountsSurviveAQueueKeptFull) {
    constexpr int FLOOD_THREADS = 4;
    constexpr uint64_t MAX_LINES = 1000000;  // per thread, should the notices never come
    constexpr uint64_t NOTICES = 200;        // the threads log on until this many were read
    relay::relay_log_set_hook(nullptr);
    relay::log_output_start();
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
    (void)fcntl(p[1], F_SETPIPE_SZ, 4096);
    const int saved = dup(STDERR_FILENO);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(dup2(p[1], STDERR_FILENO), STDERR_FILENO);
    close(p[1]);

    std::atomic<bool> stop{false};
    std::atomic<int> running{FLOOD_THREADS};
    std::atomic<uint64_t> logged{0};
    std::vector<std::thread> producers;
    for (int t = 0; t < FLOOD_THREADS; ++t) {
        producers.emplace_back([t, &stop, &running, &logged] {
            char line[64];
            uint64_t i = 0;
            for (; i < MAX_LINES && !stop.load(std::memory_order_relaxed); ++i) {
                snprintf(line, sizeof line, "t%d line %llu", t, static_cast<unsigned long long>(i));
                relay::log_output_echo(line);
            }
            logged.fetch_add(i);
            running.fetch_sub(1);
        });
    }

    std::string text;
    uint64_t received = 0, reported = 0, notices = 0;
    bool in_order = true, whole = true;
    std::map<uint64_t, uint64_t> last_of_thread;
    auto last_progress = std::chrono::steady_clock::now();
    char buf[512];  // small reads: the writer keeps waiting for room
    while ((running.load() > 0 || received + reported < logged.load()) &&
           std::chrono::steady_clock::now() - last_progress < SILENCE) {
        pollfd pf{p[0], POLLIN, 0};
        if (poll(&pf, 1, 100) <= 0) continue;
        const ssize_t n = read(p[0], buf, sizeof buf);
        if (n <= 0) break;
        last_progress = std::chrono::steady_clock::now();
        text.append(buf, static_cast<size_t>(n));
        size_t parsed = 0, nl;
        while ((nl = text.find('\n', parsed)) != std::string::npos) {
            const std::string_view line(text.data() + parsed, nl - parsed);
            parsed = nl + 1;
            uint64_t t = 0, i = 0, lost = 0;
            if (parse_echo(line, &t, &i)) {
                ++received;
                auto it = last_of_thread.find(t);
                if (it != last_of_thread.end() && i <= it->second) in_order = false;
                last_of_thread[t] = i;
            } else if (parse_dropped(line, &lost)) {
                reported += lost;
                if (++notices >= NOTICES) stop.store(true);
            } else {
                whole = false;
            }
        }
        text.erase(0, parsed);
    }
    for (auto& th : producers) th.join();
    ASSERT_EQ(dup2(saved, STDERR_FILENO), STDERR_FILENO);
    close(saved);
    close(p[0]);

    EXPECT_EQ(received + reported, logged.load()) << notices << " notices";
    EXPECT_GT(reported, 0u) << "standard error kept up with " << FLOOD_THREADS << " threads";
    EXPECT_TRUE(in_order) << "lines of one thread out of order, or twice";
    EXPECT_TRUE(whole) << "a line that is neither ours nor a drop notice";
}

}  // namespace
