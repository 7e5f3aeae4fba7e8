// SPDX-License-Identifier: MIT
#include "tool_process.h"

#include <chrono>
#include <csignal>

// Runs a child in a temporary directory of its own and collects its exit code and output within a
// bounded time. Finishing marks the object, after which signals are dropped and the destructor
// does not wait again.
ToolProcess::ToolProcess(const std::vector<std::string> &argv, const std::string &stdin_path) {
    started_ = proc_.start(argv, {}, dir_.path(), stdin_path);
}

ToolProcess::~ToolProcess() {
    if (started_ && !finished_) finish();
}

void ToolProcess::signal(int sig) {
    if (started_ && !finished_) proc_.signal(sig);
}

ToolResult ToolProcess::finish() {
    ToolResult r;
    // A child that never started gives exit_code -1 and empty texts.
    if (!started_) return r;
    if (const auto code = proc_.wait(std::chrono::seconds(30))) {
        r.exit_code = *code;
    } else {
        proc_.signal(SIGKILL);
        (void)proc_.wait(std::chrono::seconds(10));  // reaped; the result stays "killed after the time-out"
        r.exit_code = -1;
    }
    finished_ = true;
    r.out = proc_.stdout_text();
    r.err = proc_.stderr_text();
    return r;
}

ToolResult run_tool(const std::vector<std::string> &argv, const std::string &stdin_path) {
    ToolProcess p(argv, stdin_path);
    return p.finish();
}
