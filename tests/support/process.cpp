// SPDX-License-Identifier: MIT
#include "process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "target_program.h"

// Runs programs as child processes for the tests and gathers what they leave: exit codes and
// captured output. spawn() forks with the standard streams redirected, reap() polls for the end,
// and both Process and run() are built on these two. Output goes to files that are read again on
// each query, so a test can look at it while the child still runs. A child can be reaped once
// only, which is why Process keeps the result in exit_code_. Socket, directory and WAV helpers
// follow.
extern char** environ;

namespace test_support {

namespace {

// A file that cannot be opened reads as empty text, so callers see no difference between a missing
// file and one without output.
std::string slurp(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::vector<std::string> merged_env(const std::map<std::string, std::string>& extra) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // An empty value removes the variable from the child's environment instead of setting it to
    // nothing. With A=1 and B=2 inherited, the extras {A: "", C: "3"} give B=2 and C=3.
    for (auto& [k, v] : extra) {
        if (v.empty())
            all.erase(k);
        else
            all[k] = v;
    }
    std::vector<std::string> out;
    for (auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::string& out_path, const std::string& err_path, int err_fd = -1,
            const std::string& in_path = "/dev/null") {
    // All strings and pointer arrays are built before fork(), because a child forked from a
    // threaded program may not be able to allocate: another thread could have held the heap lock.
    // envs and command own the characters that cargv and cenv point to, so they must live until
    // execve.
    std::vector<std::string> envs = merged_env(env);
    const std::vector<std::string> command = target_argv(argv);
    std::vector<char*> cargv, cenv;
    for (auto& a : command) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(in_path.c_str(), O_RDONLY);
        int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        int err = err_fd >= 0 ? err_fd : open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Each child is its own process group so a test can kill it cleanly.
        setpgid(0, 0);
        // execve does no PATH search, so the first element must be a path. It returns only on
        // failure; _exit then ends the child without running the parent's exit handlers or
        // flushing its copied stdio buffers.
        execve(cargv[0], cargv.data(), cenv.data());
        _exit(127);
    }
    return pid;
}

size_t occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    // Matches do not overlap, as the search goes on behind the last hit: "aa" is found twice in
    // "aaaa".
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

// The first whole line (one that ends in a newline) containing `needle`; "" when none.
std::string whole_line_with(const std::string& text, const std::string& needle) {
    // A last line without its newline is passed over, since the child may still be writing it.
    for (size_t begin = 0, end; (end = text.find('\n', begin)) != std::string::npos; begin = end + 1) {
        const std::string line = text.substr(begin, end - begin);
        if (line.find(needle) != std::string::npos) return line;
    }
    return {};
}

// Polls every 5 ms because waitpid has no time-out of its own. Death by a signal is reported as
// the shell does it, 128 plus the number, so SIGKILL gives 137. The result is nullopt when time
// runs out and also when waitpid fails, for instance because the child was reaped before.
std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
        }
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

TempDir::TempDir() {
    char tmpl[] = "/tmp/velmora-test-XXXXXX";
    char* p = mkdtemp(tmpl);
    path_ = p ? p : "/tmp";
}

TempDir::~TempDir() {
    // When mkdtemp failed, path_ is the shared /tmp itself, which must not be deleted.
    if (path_ != "/tmp") {
        std::string cmd = "rm -rf '" + path_ + "'";
        int ignored = std::system(cmd.c_str());
        (void)ignored;
    }
}

// A child whose end was not yet collected is killed and reaped here, so that it neither outlives
// the test nor stays a zombie.
Process::~Process() {
    if (pid_ > 0 && !exit_code_) {
        kill(pid_, SIGKILL);
        reap(pid_, std::chrono::seconds(10));
    }
}

bool Process::start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& log_dir, const std::string& stdin_path) {
    // Shared by all Process objects, so that several children logging to one directory get files
    // of their own: proc1.out, proc2.out and so on.
    static int counter = 0;
    ++counter;
    std::string base = log_dir + "/proc" + std::to_string(counter);
    out_path_ = base + ".out";
    err_path_ = base + ".err";
    pid_ = spawn(argv, env, out_path_, err_path_, -1, stdin_path.empty() ? "/dev/null" : stdin_path);
    exit_code_.reset();
    return pid_ > 0;
}

// The child's standard error goes to the caller's descriptor, which stays open in this process and
// remains the caller's to close. The "-fd" in the file name keeps it apart from those of start(),
// which counts separately.
bool Process::start_with_stderr(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                                const std::string& log_dir, int stderr_fd) {
    static int counter = 0;
    ++counter;
    out_path_ = log_dir + "/proc-fd" + std::to_string(counter) + ".out";
    err_path_.clear();
    pid_ = spawn(argv, env, out_path_, "", stderr_fd);
    exit_code_.reset();
    return pid_ > 0;
}

bool Process::running() {
    if (pid_ <= 0 || exit_code_) return false;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        // This waitpid has reaped the child, so the code must be kept here for a later wait(),
        // which could not get it from the kernel again.
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

void Process::signal(int sig) {
    if (pid_ > 0 && !exit_code_) kill(pid_, sig);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
    if (exit_code_) return exit_code_;
    if (pid_ <= 0) return std::nullopt;
    // A time-out leaves exit_code_ empty, so the child still counts as running and wait() can be
    // called again.
    exit_code_ = reap(pid_, timeout);
    return exit_code_;
}

std::string Process::stderr_text() const { return slurp(err_path_); }
std::string Process::stdout_text() const { return slurp(out_path_); }

bool Process::wait_stderr(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout) {
    return wait_until([&] { return pred(stderr_text()); }, timeout, std::chrono::milliseconds(20));
}

bool Process::wait_stderr_contains(const std::string& needle, std::chrono::milliseconds timeout) {
    return wait_stderr([&](const std::string& s) { return s.find(needle) != std::string::npos; }, timeout);
}

size_t Process::stderr_count(const std::string& needle) const { return occurrences(stderr_text(), needle); }

std::string Process::wait_stdout_line(const std::string& needle, std::chrono::milliseconds timeout) {
    std::string line;
    wait_until(
        [&] {
            // Whether it still runs is asked first: what it printed before it
            // ended is all in the file by then.
            const bool ended = !running();
            line = whole_line_with(stdout_text(), needle);
            return !line.empty() || ended;
        },
        timeout, std::chrono::milliseconds(20));
    return line;
}

size_t Process::stdout_count(const std::string& needle) const { return occurrences(stdout_text(), needle); }

RunResult run(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
              std::chrono::milliseconds timeout) {
    TempDir dir;
    RunResult res;
    std::string out = dir.file("out"), err = dir.file("err");
    pid_t pid = spawn(argv, env, out, err);
    auto code = reap(pid, timeout);
    if (!code) {
        // On a time-out the child is killed and reaped before its files are read. The result of
        // this reap is dropped, so the caller sees -1 and not 137.
        kill(pid, SIGKILL);
        reap(pid, std::chrono::seconds(10));
    }
    res.code = code.value_or(-1);
    res.out = slurp(out);
    res.err = slurp(err);
    return res;
}

int connect_unix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // A path as long as sun_path is refused too, because one byte must remain for the terminating
    // zero. That zero comes from the cleared addr, as the copy below leaves it out.
    if (path.size() >= sizeof addr.sun_path) {
        close(fd);
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, const void* data, size_t len) {
    auto* p = static_cast<const char*>(data);
    while (len > 0) {
        // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test program.
        ssize_t r = send(fd, p, len, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        len -= static_cast<size_t>(r);
    }
    return true;
}

bool peer_closed(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(timeout.count()));
    if (pr <= 0) return false;
    char b;
    // poll also wakes for data, so only a read of zero bytes, the end of the stream, counts as
    // closed. If data is waiting, one byte of it is consumed and the answer is false.
    ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
    return r == 0;
}

size_t count_dir(const std::string& path) {
    size_t n = 0;
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

bool has_sanitizer_report(const std::string& text) {
    return text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos;
}

bool read_wav(const std::string& path, std::vector<float>* samples, int* channels, int* rate) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) return false;
    samples->assign(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels), 0.0f);
    sf_count_t got = sf_readf_float(f, samples->data(), info.frames);
    // Cut to the frames really decoded, which can be fewer than the header announced: 480 stereo
    // frames leave 960 floats.
    samples->resize(static_cast<size_t>(got) * static_cast<size_t>(info.channels));
    sf_close(f);
    if (channels) *channels = info.channels;
    if (rate) *rate = info.samplerate;
    return true;
}

bool write_float_wav(const std::string& path, const std::vector<float>& interleaved, int channels, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    const sf_count_t frames = static_cast<sf_count_t>(interleaved.size()) / channels;
    const bool ok = sf_writef_float(f, interleaved.data(), frames) == frames;
    // sf_close stands first so that the file is closed even after a short write; its own failure
    // counts as well.
    return sf_close(f) == 0 && ok;
}

}  // namespace test_support
