// SPDX-License-Identifier: MIT
// The sink's I/O thread takes the daemon's real-time scheduling as
// PulseAudio's own sinks do: with realtime-scheduling on, it runs at the
// policy and priority module-null-sink's thread gets in the same daemon;
// with it off, at normal priority.
#include "pa_daemon.h"

#include <dirent.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <fstream>

using namespace pa_test;

namespace {

struct Scheduling {
    int policy = -1;  // without SCHED_RESET_ON_FORK
    int priority = -1;
};

// The scheduling of the daemon's thread named `name`; nullopt while there is none.
std::optional<Scheduling> thread_scheduling(pid_t pid, const std::string& name) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::optional<Scheduling> found;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(dir + "/" + e->d_name + "/comm");
        std::string c;
        if (!std::getline(comm, c) || c != name) continue;
        const pid_t tid = static_cast<pid_t>(std::atoi(e->d_name));
        sched_param p{};
        int policy = sched_getscheduler(tid);
        if (policy < 0 || sched_getparam(tid, &p) != 0) continue;
        found = Scheduling{policy & ~SCHED_RESET_ON_FORK, p.sched_priority};
    }
    closedir(d);
    return found;
}

// Waits until both sinks' I/O threads run and have the same scheduling
// (each thread sets its own as it starts) and returns it.
void both_threads(Daemon& d, Scheduling* quillon, Scheduling* null) {
    std::optional<Scheduling> q, n;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            q = thread_scheduling(d.pid(), "aaudio-sink");
            n = thread_scheduling(d.pid(), "null-sink");
            return q && n && q->policy == n->policy && q->priority == n->priority;
        },
        20s, 20ms))
        << "aaudio-sink policy " << (q ? q->policy : -1) << " priority " << (q ? q->priority : -1)
        << ", null-sink policy " << (n ? n->policy : -1) << " priority " << (n ? n->priority : -1);
    *quillon = *q;
    *null = *n;
}

// Runs a daemon with both sinks, realtime-scheduling on or off, and returns
// the scheduling of their I/O threads once it has settled.
void sinks_scheduling(bool realtime, Scheduling* quillon, Scheduling* null) {
    DaemonConfig c;
    c.high_priority = realtime;
    c.loads = {"module-quillon-sink", "module-null-sink sink_name=null"};
    Daemon d(c);
    std::string why;
    ASSERT_TRUE(d.start(&why)) << why;
    both_threads(d, quillon, null);
    EXPECT_TRUE(d.stop()) << d.log();
}

TEST(SinkPriority, IoThreadTakesTheDaemonsRealtimeSchedulingLikeNullSink) {
    Scheduling q, n;
    ASSERT_NO_FATAL_FAILURE(sinks_scheduling(true, &q, &n));
    if (n.policy == SCHED_OTHER)
        GTEST_SKIP() << "the daemon may not have real-time scheduling here (not root, no RLIMIT_RTPRIO)";
    EXPECT_NE(q.policy, SCHED_OTHER);
}

TEST(SinkPriority, IoThreadStaysAtNormalPriorityWithoutRealtimeScheduling) {
    Scheduling q, n;
    ASSERT_NO_FATAL_FAILURE(sinks_scheduling(false, &q, &n));
    EXPECT_EQ(q.policy, SCHED_OTHER);
}

}  // namespace
