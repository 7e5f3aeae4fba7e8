// SPDX-License-Identifier: MIT
#include "proc_cpu.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace latency {

double process_cpu_seconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return -1;
    // Fields after the command name, which is in parentheses and may hold spaces.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) return -1;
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

}  // namespace latency
