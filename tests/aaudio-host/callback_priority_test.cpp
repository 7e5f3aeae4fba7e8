// SPDX-License-Identifier: MIT
// The real-time engine's callback threads run at SCHED_FIFO where the process
// may have it, at the priority AAUDIO_HOST_RT_PRIORITY names (2 by default),
// and at normal priority with the variable at 0 or where the process may not,
// then with one line on stderr for the process, not one per stream.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>

#include <string>

#include "process.h"

namespace {

constexpr const char* kFallbackLine = "aaudio-host: callback threads run at normal priority";

size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Whether this process may ask for SCHED_FIFO 1 (root, CAP_SYS_NICE or RLIMIT_RTPRIO > 0).
bool fifo_allowed() {
    sched_param p{};
    p.sched_priority = 1;
    pthread_t self = pthread_self();
    int policy = 0;
    sched_param old{};
    pthread_getschedparam(self, &policy, &old);
    if (pthread_setschedparam(self, SCHED_FIFO, &p) != 0) return false;
    pthread_setschedparam(self, policy, &old);
    return true;
}

struct Case {
    const char* name;
    const char* priority_env;  // nullptr: unset
    bool without_rt;           // the child gives up CAP_SYS_NICE and RLIMIT_RTPRIO first
    bool needs_fifo_allowed;
    const char* expect;        // every stream's line after "stream <k>: "
    size_t fallback_lines;
};

const Case kCases[] = {
    {"default", nullptr, false, true, "SCHED_FIFO 2", 0},
    {"named priority", "7", false, true, "SCHED_FIFO 7", 0},
    {"turned off", "0", false, false, "SCHED_OTHER 0", 0},
    {"not permitted", nullptr, true, false, "SCHED_OTHER 0", 1},
    {"off and not permitted", "0", true, false, "SCHED_OTHER 0", 0},
};

TEST(CallbackPriority, EveryStreamRunsAtThePriorityTheProcessMayHave) {
    constexpr int kStreams = 3;
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.name);
        if (k.needs_fifo_allowed && !fifo_allowed()) {
            std::printf("[ SKIPPED case ] %s: this process may not use SCHED_FIFO\n", k.name);
            continue;
        }
        std::map<std::string, std::string> env{{"AAUDIO_HOST_RT_PRIORITY", k.priority_env ? k.priority_env : ""}};
        std::vector<std::string> argv{CALLBACK_PRIORITY_PROBE_PATH, std::to_string(kStreams)};
        if (k.without_rt) argv.push_back("--without-rt");
        const test_support::RunResult r = test_support::run(argv, env, std::chrono::seconds(120));
        if (r.code == 77) {
            std::printf("[ SKIPPED case ] %s: %s", k.name, r.out.c_str());
            continue;
        }
        ASSERT_EQ(r.code, 0) << r.out << r.err;
        for (int s = 1; s <= kStreams; ++s) {
            const std::string line = "stream " + std::to_string(s) + ": " + k.expect + "\n";
            EXPECT_NE(r.out.find(line), std::string::npos) << line << "in:\n" << r.out;
        }
        EXPECT_EQ(count_of(r.err, kFallbackLine), k.fallback_lines) << r.err;
    }
}

}  // namespace
