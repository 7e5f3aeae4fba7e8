// Runs velmora-play (or any program) as a child with standard input from a
// file and its output collected.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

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

    bool started() const { return pid_ > 0; }
    void signal(int sig);
    // Waits up to 30 s for the exit, killing the child after that.
    ToolResult finish();

private:
    pid_t pid_ = -1;
    std::string dir_;
    bool finished_ = false;
};

ToolResult run_tool(const std::vector<std::string> &argv, const std::string &stdin_path = "");
