// SPDX-License-Identifier: MIT
// CPU time of a process from /proc/<pid>/stat (user + system, all threads).
#pragma once

#include <sys/types.h>

namespace latency {

// Seconds of CPU the process used so far; -1 when it cannot be read.
double process_cpu_seconds(pid_t pid);

// Voluntary and involuntary context switches of all the process's threads
// so far (its wake-ups, near enough).
long process_context_switches(pid_t pid);

}  // namespace latency
