// SPDX-License-Identifier: MIT
// Per-thread CPU of a process, from /proc/<pid>/task/<tid>/: the name from
// stat (the comm field), the on-CPU time from schedstat (nanoseconds, finer
// than stat's clock ticks), the voluntary context switches from status (one
// per sleep, so the wake-ups of a thread that sleeps between its bursts).
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace bench {

struct ThreadSample {
    std::string name;
    long long run_ns = 0;
    long long wakeups = 0;  // voluntary context switches
    long long preempted = 0;  // nonvoluntary context switches: taken off the CPU while runnable
};

// Every live thread of `pid`, by tid.
std::map<pid_t, ThreadSample> thread_samples(pid_t pid);

// What each thread did between two samples (threads in `after` only; a
// thread born in between counts from 0).
struct ThreadDelta {
    pid_t tid;
    std::string name;
    double cpu_ms = 0;
    long long wakeups = 0;
    long long preempted = 0;
};
std::vector<ThreadDelta> thread_deltas(const std::map<pid_t, ThreadSample>& before,
                                       const std::map<pid_t, ThreadSample>& after);

// The host engine's threads are named aaudio-out-<id>, aaudio-in-<id> and
// aaudio-wav-<id>; everything else belongs to the program.
enum class ThreadKind { engine_callback, engine_wav, program };
ThreadKind kind_of(const std::string& name);

}  // namespace bench
