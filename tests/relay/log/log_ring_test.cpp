// SPDX-License-Identifier: MIT
// The relay's ring of recent log lines: the newest lines come back whole and
// in order, also while every thread of the process logs at once.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "log/log_ring.h"

namespace {

// Long enough that a torn copy shows: the tail is one letter chosen by i.
std::string line_text(int writer, int i) {
    return "w" + std::to_string(writer) + " " + std::to_string(i) + " " + std::string(300, static_cast<char>('a' + i % 26));
}

// Parses a line_text; false when the line is not one, or torn.
bool parse_line(const std::string& text, int* writer, int* i) {
    if (std::sscanf(text.c_str(), "w%d %d ", writer, i) != 2) return false;
    return text == line_text(*writer, *i);
}

TEST(LogRing, TheNewestLinesComeBackWholeAndInOrder) {
    for (int i = 0; i < 300; ++i) relay::log_ring_push(line_text(9, i).c_str());
    const std::string longest(700, 'x');
    relay::log_ring_push(longest.c_str());

    const auto lines = relay::log_ring_recent(relay::LOG_RING_DUMP_LINES);
    ASSERT_EQ(lines.size(), 200u);
    for (size_t k = 0; k + 1 < lines.size(); ++k) {
        EXPECT_EQ(lines[k].text, line_text(9, static_cast<int>(101 + k)));
        EXPECT_EQ(lines[k + 1].number, lines[k].number + 1);
        EXPECT_LE(lines[k].time_ns, lines[k + 1].time_ns);
    }
    EXPECT_EQ(lines.back().text, std::string(relay::LOG_RING_LINE_BYTES - 1, 'x'));  // cut like relay_log cuts
    EXPECT_EQ(lines.back().number, relay::log_ring_written());
}

TEST(LogRing, WritersOnEveryThreadAndAReaderNeverSeeATornLine) {
    constexpr int WRITERS = 4;
    constexpr int LINES = 20000;
    const uint64_t written_before = relay::log_ring_written();
    std::atomic<int> running{WRITERS};
    std::vector<std::thread> writers;
    for (int w = 0; w < WRITERS; ++w) {
        writers.emplace_back([w, &running] {
            for (int i = 0; i < LINES; ++i) relay::log_ring_push(line_text(w, i).c_str());
            running.fetch_sub(1);
        });
    }
    int snapshots = 0;
    while (running.load() > 0 || snapshots < 10) {
        const auto lines = relay::log_ring_recent(relay::LOG_RING_DUMP_LINES);
        ASSERT_LE(lines.size(), relay::LOG_RING_DUMP_LINES);
        int last_of[WRITERS] = {-1, -1, -1, -1};
        for (size_t k = 0; k < lines.size(); ++k) {
            if (k > 0) {
                ASSERT_LT(lines[k - 1].number, lines[k].number);
            }
            int writer = 0, i = 0;
            if (lines[k].number <= written_before) continue;  // the other test's lines
            ASSERT_TRUE(parse_line(lines[k].text, &writer, &i)) << lines[k].text;
            ASSERT_TRUE(writer >= 0 && writer < WRITERS);
            // One writer's lines keep their order.
            ASSERT_GT(i, last_of[writer]) << lines[k].text;
            last_of[writer] = i;
        }
        ++snapshots;
    }
    for (auto& t : writers) t.join();
    EXPECT_GE(snapshots, 10);
    EXPECT_EQ(relay::log_ring_written(), written_before + WRITERS * LINES);
    // Some lines may have met a busy slot; far from all did.
    EXPECT_LT(relay::log_ring_dropped(), uint64_t{WRITERS} * LINES / 2);
    EXPECT_EQ(relay::log_ring_recent(relay::LOG_RING_DUMP_LINES).size(), relay::LOG_RING_DUMP_LINES);
}

}  // namespace
