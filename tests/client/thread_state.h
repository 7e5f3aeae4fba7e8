// SPDX-License-Identifier: MIT
// Whether another thread of this process is asleep in the kernel, so that a
// wake-up test wakes a thread that really sleeps instead of racing its look.
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

inline pid_t current_tid() { return static_cast<pid_t>(syscall(SYS_gettid)); }

// Polls /proc for state 'S' of thread tid, for at most 20 s.
inline bool wait_until_sleeping(pid_t tid) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream f(path);
        std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        // Format: "tid (comm) S ..."; comm may hold spaces, so look after the last ')'.
        auto close = text.rfind(')');
        if (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}
