// SPDX-License-Identifier: MIT
// velmora-top on a terminal, as top is used: the live table reads keys
// without echo, q quits, and however it ends (q, SIGINT, SIGTERM, SIGHUP)
// the terminal is given back as it was.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

#include "relay_harness.h"
#include "target_program.h"

namespace {

using namespace relay_process;

#ifdef VELMORA_TOP_BIN

// velmora-top with a pseudo-terminal as its standard input, output and error.
class TopOnTerminal {
public:
    ~TopOnTerminal() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (slave_ >= 0) close(slave_);
        if (master_ >= 0) close(master_);
    }

    bool start(const std::string& socket) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return false;
        const std::string name = ptsname(master_);
        // The test's own descriptor on the terminal, to read its settings.
        slave_ = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0 || tcgetattr(slave_, &before_) != 0) return false;
        const std::vector<std::string> argv = test_support::target_argv({VELMORA_TOP_BIN, "--socket", socket});
        pid_ = fork();
        if (pid_ < 0) return false;
        if (pid_ == 0) {
            setsid();
            const int tty = open(name.c_str(), O_RDWR);  // becomes the controlling terminal
            if (tty < 0) _exit(127);
            dup2(tty, 0), dup2(tty, 1), dup2(tty, 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execv(args[0], args.data());
            _exit(127);
        }
        return true;
    }

    // Reads what it printed until `needle` shows or the time is up.
    bool wait_output(const std::string& needle, std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (output_.find(needle) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{master_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buf[4096];
            const ssize_t n = read(master_, buf, sizeof buf);
            if (n <= 0) return false;
            output_.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

    // Its exit code once it ended (128 + signal when one killed it); nullopt
    // on time-out. What it prints meanwhile is read away.
    std::optional<int> wait_exit(std::chrono::milliseconds timeout) {
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            wait_output("\x01never", std::chrono::milliseconds(50));
        }
        return std::nullopt;
    }

    termios now() const {
        termios t{};
        tcgetattr(slave_, &t);
        return t;
    }
    const termios& before() const { return before_; }
    void type(const std::string& keys) { (void)!write(master_, keys.data(), keys.size()); }
    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

private:
    int master_ = -1, slave_ = -1;
    pid_t pid_ = -1;
    termios before_{};
    std::string output_;
};

constexpr tcflag_t kKeyModes = ICANON | ECHO;

struct EndCase {
    const char* name;
    const char* keys;  // typed; nullptr: the signal is sent instead
    int signal;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class VelmoraTopKeys : public ::testing::TestWithParam<EndCase> {};

TEST_P(VelmoraTopKeys, EndsAndGivesTheTerminalBack) {
    Relay relay{RelayOptions{{}, {}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    TopOnTerminal top;
    ASSERT_TRUE(top.start(relay.socket_path()));
    ASSERT_EQ(top.before().c_lflag & kKeyModes, kKeyModes) << "a fresh terminal echoes and reads lines";
    // The first table is drawn once the terminal is switched.
    ASSERT_TRUE(top.wait_output("0 clients", 60s)) << top.output();
    EXPECT_EQ(top.now().c_lflag & kKeyModes, 0u) << "keys are read one by one, without echo";

    if (GetParam().keys) top.type(GetParam().keys);
    else kill(top.pid(), GetParam().signal);
    const auto code = top.wait_exit(60s);
    ASSERT_TRUE(code) << "velmora-top did not end: " << top.output();
    EXPECT_EQ(*code, 0) << top.output();
    EXPECT_EQ(top.now().c_lflag & kKeyModes, kKeyModes) << "the terminal's settings are back";
}

const EndCase kEnds[] = {
    {"q_key", "q", 0},
    {"other_keys_then_q", "xQ", 0},
    {"sigint", nullptr, SIGINT},
    {"sigterm", nullptr, SIGTERM},
    {"sighup", nullptr, SIGHUP},
};
INSTANTIATE_TEST_SUITE_P(Ends, VelmoraTopKeys, ::testing::ValuesIn(kEnds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(VelmoraTopKeys, OtherKeysDoNotEndIt) {
    Relay relay{RelayOptions{{}, {}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    TopOnTerminal top;
    ASSERT_TRUE(top.start(relay.socket_path()));
    ASSERT_TRUE(top.wait_output("0 clients", 60s)) << top.output();
    top.type("x ");
    // Two more tables are drawn after the keys: it is still watching.
    const size_t drawn = top.output().size();
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            top.wait_output("\x01never", std::chrono::milliseconds(50));
            return top.output().find("0 clients", drawn) != std::string::npos;
        },
        60s));
    EXPECT_FALSE(top.wait_exit(std::chrono::milliseconds(100)));
}

#else
TEST(VelmoraTopKeys, NeedsTheTool) { GTEST_SKIP() << "velmora-top is not built"; }
#endif

}  // namespace
