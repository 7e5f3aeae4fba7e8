// SPDX-License-Identifier: MIT
// Runs velmora-play (or any program) as a child with standard input from a
// file and its output collected: test_support::Process with a directory of
// its own and a bounded wait.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "process.h"

struct ToolResult {
    int exit_code = -1; // 128 + signal when killed; -1 when it had to be killed after the time-out
    std::string out;
    std::string err;
};

class ToolProcess {
public:
    // stdin_path empty = /dev/null.
    ToolProcess(const std::vector<std::string> &argv, const std::string &stdin_path = "");
    ~ToolProcess();
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    bool started() const { return started_; }
    void signal(int sig);
    // Waits up to 30 s for the exit, killing the child after that.
    ToolResult finish();

private:
    test_support::TempDir dir_;
    test_support::Process proc_;
    bool started_ = false;
    bool finished_ = false;
};

ToolResult run_tool(const std::vector<std::string> &argv, const std::string &stdin_path = "");
