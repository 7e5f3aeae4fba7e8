// velmora-relay's command line, exit codes, standard error texts and socket file.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "relay_harness.h"
#include "target_program.h"

namespace {

using namespace relay_process;
using test_support::run;
using test_support::TempDir;

const std::string usage = "usage: velmora-relay --socket <path> [--mic-fifo <path>] [--log]\n";

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, PrintUsageAndExit2) {
    std::vector<std::string> argv = {VELMORA_RELAY_BIN};
    for (auto& a : GetParam().args) argv.push_back(a);
    auto r = run(argv, {{"XDG_RUNTIME_DIR", "/tmp"}});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, usage);
}

INSTANTIATE_TEST_SUITE_P(Args, UsageErrors,
                         ::testing::Values(UsageCase{"socket_without_value", {"--socket"}},
                                           UsageCase{"fifo_without_value", {"--log", "--mic-fifo"}},
                                           UsageCase{"unknown_option", {"--verbose"}},
                                           UsageCase{"stray_argument", {"--socket", "/tmp/x", "extra"}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLine, NoSocketAndNoRuntimeDir) {
    auto r = run({VELMORA_RELAY_BIN}, {{"XDG_RUNTIME_DIR", ""}});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "velmora-relay: --socket required\n");
}

TEST(CommandLine, PathLengthLimit) {
    TempDir dir;
    // Exactly 107 characters fit the socket address with its terminating zero.
    std::string base = dir.path() + "/";
    std::string p107 = base + std::string(107 - base.size(), 's');
    std::string p108 = p107 + "t";
    ASSERT_EQ(p107.size(), 107u);

    auto too_long = run({VELMORA_RELAY_BIN, "--socket", p108});
    EXPECT_EQ(too_long.code, 2);
    EXPECT_EQ(too_long.err, "socket path too long\n");

    test_support::Process relay;
    ASSERT_TRUE(relay.start({VELMORA_RELAY_BIN, "--socket", p107, "--log"}, {}, dir.path()));
    ASSERT_TRUE(relay.wait_stderr_contains("listening on " + p107, 20s)) << relay.stderr_text();
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(30s), 0);
}

TEST(CommandLine, DefaultPathFromRuntimeDirAndSocketRemovedAtExit) {
    TempDir dir;
    const std::string sock = dir.path() + "/velmora-relay";
    // A leftover socket file from an earlier run is replaced.
    {
        test_support::Process first;
        ASSERT_TRUE(first.start({VELMORA_RELAY_BIN}, {{"XDG_RUNTIME_DIR", dir.path()}}, dir.path()));
        ASSERT_TRUE(test_support::wait_until([&] { return access(sock.c_str(), F_OK) == 0; }, 20s));
        first.signal(SIGKILL);
        first.wait(20s);
    }
    struct stat st;
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));

    test_support::Process relay;
    ASSERT_TRUE(relay.start({VELMORA_RELAY_BIN, "--log"}, {{"XDG_RUNTIME_DIR", dir.path()}}, dir.path()));
    ASSERT_TRUE(relay.wait_stderr_contains("listening on " + sock + " (protocol v1, pid " + std::to_string(relay.pid()) + ")", 20s))
        << relay.stderr_text();
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(30s), 0);
    EXPECT_NE(relay.stderr_text().find("VL-Relay: exiting"), std::string::npos);
    EXPECT_NE(access(sock.c_str(), F_OK), 0) << "socket file left behind";
}

TEST(CommandLine, SigintEndsTheAcceptLoop) {
    Relay relay;
    ASSERT_TRUE(relay.started());
    EXPECT_EQ(relay.stop(SIGINT), 0);
    EXPECT_NE(access(relay.socket_path().c_str(), F_OK), 0);
}

TEST(CommandLine, AFileThatIsNotASocketIsLeftAlone) {
    TempDir dir;
    const std::string path = dir.file("precious.txt");
    std::ofstream(path) << "keep me";
    auto r = run({VELMORA_RELAY_BIN, "--socket", path, "--log"});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("bind " + path + ": "), std::string::npos) << r.err;
    std::ifstream in(path);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "keep me");
}

TEST(CommandLine, OptionValueIsTakenWhateverItLooksLike) {
    // "--socket --log" makes "--log" the socket path; verbose logging stays off.
    TempDir dir;
    test_support::Process relay;
    const std::string relay_bin = test_support::target_command(VELMORA_RELAY_BIN);
    ASSERT_TRUE(relay.start({"/bin/sh", "-c", "cd '" + dir.path() + "' && exec " + relay_bin + " --socket --log"}, {},
                            dir.path()));
    ASSERT_TRUE(test_support::wait_until([&] { return access(dir.file("--log").c_str(), F_OK) == 0; }, 20s));
    relay.signal(SIGTERM);
    // A sanitizer's report ends the relay with its own code: show what it said.
    EXPECT_EQ(relay.wait(30s), 0) << relay.stderr_text();
    EXPECT_EQ(relay.stderr_text().find("VL-Relay: "), std::string::npos) << relay.stderr_text();
    EXPECT_NE(relay.stderr_text().find("listening on --log"), std::string::npos);
}

TEST(CommandLine, OptionValuesAfterAnEqualsSign) {
    TempDir dir;
    const std::string sock = dir.file("eq.sock");
    const std::string fifo = dir.file("mic.fifo");
    test_support::Process relay;
    ASSERT_TRUE(relay.start({VELMORA_RELAY_BIN, "--socket=" + sock, "--mic-fifo=" + fifo, "--log"}, {}, dir.path()));
    ASSERT_TRUE(relay.wait_stderr_contains("listening on " + sock + " ", 20s)) << relay.stderr_text();
    EXPECT_NE(relay.stderr_text().find("mic-fifo: will write s16le 48000 Hz mono to " + fifo + " "), std::string::npos)
        << relay.stderr_text();
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(30s), 0);
}

}  // namespace
