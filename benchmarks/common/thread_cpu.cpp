// SPDX-License-Identifier: MIT
#include "thread_cpu.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

// Reads the per-thread counters of a process out of /proc and turns two such samples into what the
// threads did in between. Name and run time must both be readable for a thread to be listed; the
// context switches are filled in if found. Samples are matched by tid, and a thread's name then
// tells the engine's threads from the program's own.
std::string comm_from_stat(const std::string& path) {
    std::ifstream in(path);
    std::string stat;
    if (!std::getline(in, stat)) return "";
    // Takes the first '(' and the last ')', since a name may hold brackets itself: "7 (a) b) S"
    // gives "a) b".
    size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return "";
    return stat.substr(open + 1, close - open - 1);
}

void context_switches(const std::string& path, ThreadSample* s) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        // Matching at position 0 keeps out the nonvoluntary line, which contains this label too;
        // 24 is the label's length.
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) s->wakeups = std::atoll(line.c_str() + 24);
        if (line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) s->preempted = std::atoll(line.c_str() + 27);
    }
}

}  // namespace

std::map<pid_t, ThreadSample> thread_samples(pid_t pid) {
    std::map<pid_t, ThreadSample> out;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string task = base + "/" + e->d_name;
        ThreadSample s;
        s.name = comm_from_stat(task + "/stat");
        std::ifstream sched(task + "/schedstat");
        // A thread can exit between the directory read and these reads; it is then skipped. The
        // first schedstat field is the run time.
        if (s.name.empty() || !(sched >> s.run_ns)) continue;
        context_switches(task + "/status", &s);
        out[static_cast<pid_t>(std::atoi(e->d_name))] = s;
    }
    closedir(d);
    return out;
}

std::vector<ThreadDelta> thread_deltas(const std::map<pid_t, ThreadSample>& before,
                                       const std::map<pid_t, ThreadSample>& after) {
    std::vector<ThreadDelta> out;
    for (const auto& [tid, a] : after) {
        ThreadSample b;
        if (auto it = before.find(tid); it != before.end()) b = it->second;
        out.push_back({tid, a.name, double(a.run_ns - b.run_ns) / 1e6, a.wakeups - b.wakeups, a.preempted - b.preempted});
    }
    return out;
}

ThreadKind kind_of(const std::string& name) {
    if (name.rfind("aaudio-out-", 0) == 0 || name.rfind("aaudio-in-", 0) == 0) return ThreadKind::engine_callback;
    if (name.rfind("aaudio-wav-", 0) == 0) return ThreadKind::engine_wav;
    return ThreadKind::program;
}

}  // namespace bench
