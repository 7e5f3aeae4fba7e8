// Runs a program as a child process for tests: extra environment, stdout
// collected by a reader thread, waiting for lines with time-outs.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "target_program.h"

extern char** environ;

namespace aaudio_test {

class ChildProcess {
public:
    // Starts `path` with `args`; `env` entries ("NAME=value") come on top of ours.
    ChildProcess(const std::string& path, const std::vector<std::string>& args,
                 const std::vector<std::string>& env) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> argv_s{path};
        argv_s.insert(argv_s.end(), args.begin(), args.end());
        argv_s = test_support::target_argv(argv_s);
        std::vector<char*> argv;
        for (auto& a : argv_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_s(env);
        for (char** e = environ; *e; ++e) env_s.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv_s[0].c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] { read_output(fd); });
    }

    ~ChildProcess() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            wait_exit(std::chrono::seconds(20));
        }
        if (reader_.joinable()) reader_.join();
    }

    bool started() const { return pid_ > 0; }
    void signal(int sig) { if (pid_ > 0) kill(pid_, sig); }

    // Waits until a line containing `text` was printed; returns that line,
    // or "" after the time-out (or when the child closed its output first).
    std::string wait_for_line(const std::string& text,
                              std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lk(mu_);
        std::string found;
        cv_.wait_for(lk, timeout, [&] {
            for (const auto& l : lines_)
                if (l.find(text) != std::string::npos) { found = l; return true; }
            return eof_;
        });
        return found;
    }

    // Lines containing `text` printed so far.
    int count_lines(const std::string& text) {
        std::lock_guard<std::mutex> g(mu_);
        int n = 0;
        for (const auto& l : lines_) n += l.find(text) != std::string::npos;
        return n;
    }

    std::string output() {
        std::lock_guard<std::mutex> g(mu_);
        std::string all;
        for (const auto& l : lines_) all += l + "\n";
        return all;
    }

    // Exit status (or 128 + signal); -1 when it did not end in time.
    int wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        if (pid_ <= 0) return -1;
        if (exited_) return status_;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            int st = 0;
            pid_t r = waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
                return status_;
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

private:
    void read_output(int fd) {
        std::string pending;
        char buf[1024];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            pending.append(buf, size_t(n));
            size_t nl;
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::lock_guard<std::mutex> g(mu_);
                lines_.push_back(pending.substr(0, nl));
                pending.erase(0, nl + 1);
                cv_.notify_all();
            }
        }
        close(fd);
        std::lock_guard<std::mutex> g(mu_);
        eof_ = true;
        cv_.notify_all();
    }

    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

// A client of the host engine's control socket.
class ControlClient {
public:
    // Connects, retrying until the socket exists (the child makes it on its
    // first AAudio call) or the time-out passed.
    bool connect_to(const std::string& path,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + timeout;
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        while (std::chrono::steady_clock::now() < deadline) {
            fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return true;
            close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    ~ControlClient() { if (fd_ >= 0) close(fd_); }

    // Sends one request; returns every reply line up to and including the
    // final "ok"/"error" line (empty when the connection broke).
    std::vector<std::string> request(const std::string& line) {
        std::string msg = line + "\n";
        if (send(fd_, msg.data(), msg.size(), MSG_NOSIGNAL) != ssize_t(msg.size())) return {};
        std::vector<std::string> reply;
        for (;;) {
            size_t nl;
            while ((nl = pending_.find('\n')) != std::string::npos) {
                std::string l = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                reply.push_back(l);
                if (l.rfind("ok", 0) == 0 || l.rfind("error", 0) == 0) return reply;
            }
            char buf[1024];
            ssize_t n = recv(fd_, buf, sizeof buf, 0);
            if (n <= 0) return {};
            pending_.append(buf, size_t(n));
        }
    }

    // The final line of the reply.
    std::string ask(const std::string& line) {
        auto r = request(line);
        return r.empty() ? std::string() : r.back();
    }

private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace aaudio_test
