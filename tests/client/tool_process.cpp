#include "tool_process.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "target_program.h"

extern char **environ;

namespace {

std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

} // namespace

ToolProcess::ToolProcess(const std::vector<std::string> &argv, const std::string &stdin_path) {
    char tmpl[] = "/tmp/velmora-tool-test.XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir_ = tmpl;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(), O_RDONLY,
                                     0);
    posix_spawn_file_actions_addopen(&actions, 1, (dir_ + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::vector<std::string> command = test_support::target_argv(argv);
    std::vector<char *> args;
    for (const std::string &a : command) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

ToolProcess::~ToolProcess() {
    if (pid_ > 0 && !finished_) finish();
    if (!dir_.empty()) {
        unlink((dir_ + "/out").c_str());
        unlink((dir_ + "/err").c_str());
        rmdir(dir_.c_str());
    }
}

void ToolProcess::signal(int sig) {
    if (pid_ > 0 && !finished_) kill(pid_, sig);
}

ToolResult ToolProcess::finish() {
    ToolResult r;
    if (pid_ <= 0) return r;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(pid_, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (done == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        r.exit_code = -1;
    } else if (WIFEXITED(status)) {
        r.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.exit_code = 128 + WTERMSIG(status);
    }
    finished_ = true;
    r.out = slurp(dir_ + "/out");
    r.err = slurp(dir_ + "/err");
    return r;
}

ToolResult run_tool(const std::vector<std::string> &argv, const std::string &stdin_path) {
    ToolProcess p(argv, stdin_path);
    return p.finish();
}
