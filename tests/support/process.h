// SPDX-License-Identifier: MIT
// Helpers for process-level tests: run a program with its standard output and
// error in files, wait for lines in them, stop it, and talk to Unix sockets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine_control.h"
#include "recv_fds.h"
#include "wait_until.h"

namespace test_support {

// A private temporary directory, removed with its contents on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// A child process with stdout and stderr captured to files.
class Process {
public:
    Process() = default;
    ~Process();  // kills (SIGKILL) and reaps a child still running
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Starts argv[0] with argv (through the cross build's emulator, if any:
    // target_program.h); `env` entries are added to (or replace) the current
    // environment; an entry with an empty value removes the variable.
    // Standard input from `stdin_path` (empty: /dev/null).
    bool start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& log_dir, const std::string& stdin_path = "");
    // The same with the child's standard error on `stderr_fd` (e.g. a pipe)
    // instead of a file; stderr_text() is then empty.
    bool start_with_stderr(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                           const std::string& log_dir, int stderr_fd);
    pid_t pid() const { return pid_; }
    bool running();
    // Sends a signal to the child.
    void signal(int sig);
    // Waits for the child to exit; the exit code, or 128 + signal, or nullopt on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    std::string stderr_text() const;
    std::string stdout_text() const;
    // Waits until a whole line of stdout contains `needle`; returns that line,
    // or "" on time-out or when the child ended without printing it.
    std::string wait_stdout_line(const std::string& needle,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Number of occurrences of `needle` in stdout.
    size_t stdout_count(const std::string& needle) const;
    // Waits until `pred(stderr)` holds; false on time-out.
    bool wait_stderr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);
    bool wait_stderr_contains(const std::string& needle, std::chrono::milliseconds timeout);
    // Number of occurrences of `needle` in stderr.
    size_t stderr_count(const std::string& needle) const;

private:
    pid_t pid_ = -1;
    std::optional<int> exit_code_;
    std::string out_path_, err_path_;
};

// Runs a command to completion (stdin from /dev/null); returns exit code and output.
struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};
RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(60));


// Unix stream socket helpers. -1 on failure.
int connect_unix(const std::string& path);
bool send_all(int fd, const void* data, size_t len);
// recv_with_fds: recv_fds.h.
// True when the peer closed the connection (read returns 0) within the time-out.
bool peer_closed(int fd, std::chrono::milliseconds timeout);

// engine_control, EngineControl: engine_control.h.

// Entries of a directory, without . and .. (e.g. /proc/<pid>/fd or /task).
size_t count_dir(const std::string& path);

// Sanitizer reports in a child's stderr fail the test that ran it.
bool has_sanitizer_report(const std::string& text);

// Reads a WAV with sox into interleaved floats (channels returned through `channels`, rate through `rate`).
bool read_wav(const std::string& path, std::vector<float>* samples, int* channels, int* rate);
// Writes interleaved floats as a 32-bit float WAV.
bool write_float_wav(const std::string& path, const std::vector<float>& interleaved, int channels, int rate);

}  // namespace test_support
