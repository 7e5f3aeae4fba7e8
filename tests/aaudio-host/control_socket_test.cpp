// SPDX-License-Identifier: MIT
// AAUDIO_HOST_CONTROL: driving the aaudio-tone program through the control
// socket (error callback, stall, xruns, failed opens and starts, misuse).
#include "process.h"
#include "stream_helpers.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <string>

using test_support::EngineControl;
using namespace std::chrono_literals;

namespace {

// Gives each test its own temporary directory with a socket path inside it, so that tests running
// side by side do not meet on one socket.
class ControlSocket : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp rewrites this array in place and returns a pointer into it, which is why the
        // name is copied to `dir_` before the array goes out of scope.
        char tmpl[] = "/tmp/aaudio-ctl-XXXXXX";
        const char* d = mkdtemp(tmpl);
        ASSERT_NE(d, nullptr);
        dir_ = d;
        sock_ = dir_ + "/control.sock";
    }
    // Runs after the test body has returned, when the body's local process and client objects are
    // already destroyed.
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

    // Starts aaudio-tone with `args` on this test's control socket.
    bool start_tone(test_support::Process* tone, const std::vector<std::string>& args) {
        std::vector<std::string> argv{AAUDIO_TONE_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return tone->start(argv, {{"AAUDIO_HOST_CONTROL", sock_}}, dir_);
    }

    std::string dir_, sock_;
};

// Value of `key=` in a line, or -1.
long field(const std::string& line, const std::string& key) {
    // The key must stand at the start of the line or after a space, so "gap-ms" does not match
    // inside "longest-gap-ms". With "buffer=384 xruns=5" and the key "xruns" the result is 5.
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("(^| )" + key + "=(-?[0-9]+)"))) return -1;
    // Group 1 is the separator before the key; the number is in group 2.
    return std::stol(m[2]);
}

TEST_F(ControlSocket, RunningProgramSeesErrorCallbackXrunsAndStall) {
    test_support::Process tone;
    ASSERT_TRUE(start_tone(&tone, {"0"}));
    ASSERT_NE(tone.wait_stdout_line("started"), "") << tone.stdout_text();
    EngineControl c;
    ASSERT_TRUE(c.connect(sock_));

    auto streams = c.request("streams");
    // One line for the single stream and the closing "ok".
    ASSERT_EQ(streams.size(), 2u);
    // The buffer is two bursts of 192 and the capacity sixteen. Just the two running counters,
    // xruns and callbacks, may vary.
    EXPECT_TRUE(std::regex_match(
        streams[0],
        std::regex("1 output started rate=48000 channels=2 format=float burst=192 buffer=384 "
                   "capacity=3072 xruns=[0-9]+ perf=12 sharing=1 callbacks=[0-9]+")))
        << streams[0];
    EXPECT_EQ(streams[1], "ok");

    // A code that does not end the stream: the program hears it and plays on.
    EXPECT_EQ(c.ask("error 1 -896"), "ok");
    EXPECT_NE(tone.wait_stdout_line("error callback: -896 AAUDIO_ERROR_INTERNAL"), "")
        << tone.stdout_text();

    EXPECT_EQ(c.ask("xrun 1 5"), "ok");
    // A lower bound, since the running stream may have had underruns of its own besides the five
    // added.
    EXPECT_GE(field(c.request("streams").at(0), "xruns"), 5);

    EXPECT_EQ(c.ask("stall 1 500"), "ok");
    // Read after the stall was requested. 50 further callbacks of 192 frames at 48 kHz are about
    // 200 ms of sound, which shows that the stream came back after the stall.
    long before = field(c.request("streams").at(0), "callbacks");
    ASSERT_TRUE(aaudio_test::wait_until(
        [&] { return field(c.request("streams").at(0), "callbacks") > before + 50; }));

    tone.signal(SIGTERM);
    std::string done = tone.wait_stdout_line("done:");
    ASSERT_FALSE(done.empty()) << tone.stdout_text();
    // The stall was 500 ms; 50 ms of slack are allowed in what the program measures.
    EXPECT_GE(field(done, "longest-gap-ms"), 450) << done;
    EXPECT_GE(field(done, "xruns"), 5) << done;
    // Exactly one error: neither the added xruns nor the stall may reach the error callback.
    EXPECT_EQ(field(done, "errors"), 1) << done;
    EXPECT_EQ(tone.wait(20s), 0);
}

// A disconnect ends the stream for good: the program, which plays until told
// to stop, sees its stream leave the started state and ends by itself. The
// stream is disconnected before its error callback runs, as on a device, so
// the program may close it first; then the callback is never made.
TEST_F(ControlSocket, DisconnectEndsTheRunningProgramsStream) {
    // --linger keeps the process, and the control socket inside it, after the close.
    test_support::Process tone;
    ASSERT_TRUE(start_tone(&tone, {"--linger", "0"}));
    ASSERT_NE(tone.wait_stdout_line("started"), "") << tone.stdout_text();
    EngineControl c;
    ASSERT_TRUE(c.connect(sock_));
    // Kept instead of checked here, because the program may close the stream before or after its
    // callback is made and both replies are valid.
    const std::string reply = c.ask("error 1 -899");
    // No signal has been sent yet, so this line shows that the disconnect alone ended playback.
    std::string done = tone.wait_stdout_line("done:");
    ASSERT_FALSE(done.empty()) << tone.stdout_text();
    ASSERT_NE(tone.wait_stdout_line("lingering"), "") << tone.stdout_text();
    tone.signal(SIGTERM);
    EXPECT_EQ(tone.wait(20s), 0);
    // Whichever side wins, three things must agree: the reply, the number of callback lines
    // printed and the error count in the summary.
    const int heard = reply == "ok" ? 1 : 0;
    if (!heard) {
        EXPECT_EQ(reply, "error stream 1 closed before its error callback ran");
    }
    EXPECT_EQ(tone.stdout_count("error callback: -899 AAUDIO_ERROR_DISCONNECTED"), static_cast<size_t>(heard))
        << tone.stdout_text();
    EXPECT_EQ(field(done, "errors"), heard) << done;
}

TEST_F(ControlSocket, FailedOpensAreSeenAndCallsAfterCloseCountAsMisuse) {
    test_support::Process tone;
    // The program waits for SIGUSR1 before it opens a stream, which leaves time to arm the
    // failures over the socket. Of its three attempts two must fail and the third succeed.
    ASSERT_TRUE(start_tone(&tone, {"--wait-usr1", "--open-attempts", "3", "--misuse", "--linger", "0.2"}));
    ASSERT_NE(tone.wait_stdout_line("waiting for SIGUSR1"), "") << tone.stdout_text();
    EngineControl c;
    ASSERT_TRUE(c.connect(sock_));
    EXPECT_EQ(c.ask("fail-open 2 -889"), "ok");
    tone.signal(SIGUSR1);

    ASSERT_NE(tone.wait_stdout_line("lingering"), "") << tone.stdout_text();
    EXPECT_EQ(tone.stdout_count("open failed: -889 AAUDIO_ERROR_UNAVAILABLE"), 2u) << tone.stdout_text();
    EXPECT_EQ(tone.stdout_count("opened:"), 1u);
    EXPECT_EQ(tone.stdout_count("after close: requestStart=-892 getXRunCount=-892"), 1u)
        << tone.stdout_text();
    // The two failed opens are not counted as opened. The misuse count of 2 is the requestStart
    // and the getXRunCount made after the close.
    EXPECT_EQ(c.ask("stats"), "ok opened=1 closed=1 misuse=2");
    EXPECT_EQ(c.request("streams"), std::vector<std::string>{"ok"});  // closed streams are not listed
    tone.signal(SIGTERM);
    EXPECT_EQ(tone.wait(20s), 0);
}

TEST_F(ControlSocket, FailedStartIsReportedAndTheStreamNeverRuns) {
    test_support::Process tone;
    ASSERT_TRUE(start_tone(&tone, {"--wait-usr1"}));
    ASSERT_NE(tone.wait_stdout_line("waiting for SIGUSR1"), "") << tone.stdout_text();
    EngineControl c;
    ASSERT_TRUE(c.connect(sock_));
    // Armed while the program still waits for SIGUSR1, so its first start request is the one that
    // fails.
    EXPECT_EQ(c.ask("fail-start 1 -896"), "ok");
    tone.signal(SIGUSR1);
    EXPECT_NE(tone.wait_stdout_line("start failed: -896 AAUDIO_ERROR_INTERNAL"), "")
        << tone.stdout_text();
    EXPECT_EQ(tone.stdout_count("started"), 0u);
    // A failed start makes the program end by itself with status 1; no SIGTERM is sent here.
    EXPECT_EQ(tone.wait(20s), 1);
}

TEST_F(ControlSocket, BadRequestsGetErrorsAndSeveralClientsAreServed) {
    // A stale socket left at the path by an earlier process is replaced.
    {
        // Binding creates the socket file and closing the descriptor leaves it behind. A later
        // bind to the same path fails with EADDRINUSE unless the file is removed first.
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock_.c_str());
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        close(fd);
    }
    test_support::Process tone;
    ASSERT_TRUE(start_tone(&tone, {"0"}));
    ASSERT_NE(tone.wait_stdout_line("started"), "") << tone.stdout_text();
    // Both connections stay open together, and requests alternate between them.
    EngineControl a, b;
    ASSERT_TRUE(a.connect(sock_));
    ASSERT_TRUE(b.connect(sock_));
    EXPECT_EQ(b.ask("stats"), "ok opened=1 closed=0 misuse=0");
    EXPECT_EQ(a.request("streams").size(), 2u);

    // Covers an empty line, an unknown word, surplus and missing arguments, text in place of a
    // number, negative values and a stream id that does not exist.
    for (const char* bad : {"", "nonsense", "streams now", "stall 1", "stall x 5", "xrun 1 -3",
                            "stall 1 -10", "error 7 -899", "fail-open -1 -889", "fail-start 1"}) {
        SCOPED_TRACE(bad);
        // All requests go through one connection, so an error reply must leave it usable for the
        // next.
        std::string reply = a.ask(bad);
        EXPECT_EQ(reply.rfind("error ", 0), 0u) << reply;
    }
    // Zero is accepted where -3 was refused, and the second client is still served after the first
    // one's errors.
    EXPECT_EQ(b.ask("xrun 1 0"), "ok");
    tone.signal(SIGTERM);
    EXPECT_EQ(tone.wait(20s), 0);
}

TEST_F(ControlSocket, AFileThatIsNotASocketIsLeftAlone) {
    { std::ofstream(sock_) << "keep me\n"; }
    test_support::Process tone;
    ASSERT_TRUE(start_tone(&tone, {"0.1"}));
    // The run must succeed even though the path is taken by a file that cannot serve as the
    // control socket.
    EXPECT_EQ(tone.wait(20s), 0);
    struct stat st;
    // lstat looks at the path itself and would not follow a symbolic link put in its place.
    ASSERT_EQ(lstat(sock_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    std::ifstream in(sock_);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "keep me");
}

}  // namespace
