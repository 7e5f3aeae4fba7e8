// SPDX-License-Identifier: MIT
#include "proc_cpu.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace latency {

// Reads a process's CPU time and context switches from text files under /proc, opening them afresh
// on each call and keeping nothing in between. Both results are running totals, so what an
// interval cost is the difference of two readings. When the process cannot be read, the first
// function gives -1 but the second gives 0.
double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return -1;
    // Fields after the command name, which is in parentheses and may hold spaces.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
    // Skips the parenthesis and the space after it: of "42 (a b) S 1" the stream holds "S 1",
    // hence the count from 3.
    std::istringstream fields(stat.substr(close + 2));
    std::string v;
    long long utime = 0, stime = 0;
    for (int field = 3; fields >> v; ++field) {  // field 3 is the state
        if (field == 14) utime = std::stoll(v);
        if (field == 15) {
            stime = std::stoll(v);
            return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
        }
    }
    return -1;
}

long process_context_switches(pid_t pid) {
    long total = 0;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream f(dir + "/" + e->d_name + "/status");
            std::string line;
            // A thread that exited after readdir named it gives a stream that did not open, and
            // adds nothing.
            while (std::getline(f, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    total += std::stol(line.substr(line.find(':') + 1));
        }
        closedir(d);
    }
    return total;
}

}  // namespace latency
