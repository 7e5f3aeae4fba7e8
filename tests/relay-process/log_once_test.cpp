// SPDX-License-Identifier: MIT
// The relay's standard error on Linux: each log line once, verbose or not,
// every line in the one dated form (log_lines.h), stamped with the time it was
// logged; --log adds the verbose-only lines and repeats nothing.
#include <unistd.h>

#include <ctime>
#include <string>
#include <vector>

#include "log_lines.h"
#include "relay_harness.h"

namespace {

using namespace relay_process;

struct Provoked {
    std::string text;  // the start of a line's text
    bool verbose_only;
};

// Lines whose text starts with `start`.
size_t lines_starting(const std::vector<std::string>& texts, const std::string& start) {
    size_t n = 0;
    for (const std::string& t : texts) n += t.rfind(start, 0) == 0;
    return n;
}

time_t utc_of(const test_support::log_line& l) {
    tm at{};
    at.tm_year = l.year - 1900;
    at.tm_mon = l.month - 1;
    at.tm_mday = l.day;
    at.tm_hour = l.hour;
    at.tm_min = l.minute;
    at.tm_sec = l.second;
    return timegm(&at);
}

class LogOnce : public ::testing::TestWithParam<bool> {};

TEST_P(LogOnce, EachLineOnceInTheDatedForm) {
    const bool verbose = GetParam();
    const time_t started = time(nullptr);
    // UTC, so that the stamps can be checked against the clock without the
    // machine's zone.
    Relay relay{RelayOptions{verbose ? std::vector<std::string>{"--log"} : std::vector<std::string>{},
                             {{"TZ", "UTC0"}},
                             true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const int relay_pid = relay.process().pid();

    RawClient probe;  // connects and says nothing
    ASSERT_TRUE(probe.connect(relay.socket_path()));
    probe.close();
    ASSERT_TRUE(relay.wait_log("VL-Relay: [0] gone (): cb=0 ring underruns=0")) << relay.log();

    RawClient c;
    Hello h;
    h.id = 5;
    h.name = "once";
    ASSERT_TRUE(c.handshake(relay.socket_path(), h)) << relay.log();
    ASSERT_TRUE(c.send_control(7));
    if (verbose) {
        ASSERT_TRUE(relay.wait_log("VL-Relay: [5] unknown msg 7")) << relay.log();
    }
    c.close();
    ASSERT_TRUE(relay.wait_log("VL-Relay: [5] gone (once): cb=")) << relay.log();
    EXPECT_EQ(relay.stop(), 0) << relay.log();
    const time_t stopped = time(nullptr);

    const std::string log = relay.log();
    std::vector<std::string> texts;
    for (size_t begin = 0, end; (end = log.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = log.substr(begin, end - begin);
        const auto l = test_support::parse_log_line(line);
        ASSERT_TRUE(l) << "a line not in the log's form: " << line << "\n" << log;
        EXPECT_EQ(l->tag, "VL-Relay") << line;
        EXPECT_EQ(l->priority, 'I') << line;
        EXPECT_EQ(l->pid, relay_pid) << line;
        EXPECT_GE(utc_of(*l), started) << line;
        EXPECT_LE(utc_of(*l), stopped) << line;
        texts.emplace_back(l->text);
    }
    const std::vector<Provoked> provoked = {
        {"listening on " + relay.socket_path() + " (protocol v1, pid " + std::to_string(relay_pid) + ")", false},
        {"connection closed before a hello (probe?)", true},
        {"[0] gone (): cb=0 ring underruns=0", false},
        {"[5] hello from once: perf=0 share=1 ", false},
        {"[5] open: buffer ", false},
        {"[5] serving: out ring 12000 frames", false},
        {"[5] unknown msg 7", true},
        {"[5] gone (once): cb=", false},
        {"exiting", false},
    };
    for (const Provoked& p : provoked) {
        EXPECT_EQ(lines_starting(texts, p.text), !p.verbose_only || verbose ? 1u : 0u)
            << "\"" << p.text << "\" with" << (verbose ? "" : "out") << " --log in\n"
            << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Verbose, LogOnce, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithLog" : "WithoutLog"; });

}  // namespace
