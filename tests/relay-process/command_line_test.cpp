// SPDX-License-Identifier: MIT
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

// Runs the relay binary as a child process and checks what a caller sees from outside: the exit
// code, both output streams and the socket file. Wrong command lines go through one parameterised
// test that compares standard error as a whole. The tests of a serving relay wait for a log line
// or for the socket file to appear before they go on, then send a signal and look at what is left
// behind. The usage text here serves both the error cases and the help test, so it has to change
// together with the relay's.
const std::string usage =
    "usage: velmora-relay [--socket PATH] [--mic-fifo PATH] [--status PATH|none]\n"
    "                     [--status-mode MODE] [--status-group GROUP]\n"
    "                     [--max-clients N] [--log]\n"
    "       velmora-relay --dump [--socket PATH | --status PATH]\n"
    "       velmora-relay -h | --help | -V | --version\n";

struct UsageCase {
    const char* name;
    std::vector<std::string> args;
    std::string why;  // the line before the usage: the option and what is wrong with it
};

class UsageErrors : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageErrors, NameTheOptionThenUsageAndExit2) {
    std::vector<std::string> argv = {VELMORA_RELAY_BIN};
    for (auto& a : GetParam().args) argv.push_back(a);
    // With a runtime directory there is a default socket path, so a missing --socket is no error
    // of its own and the message comes from the option under test.
    auto r = run(argv, {{"XDG_RUNTIME_DIR", "/tmp"}});
    EXPECT_EQ(r.code, 2);
    // The whole text is compared, so an extra line, such as a log line written before the options
    // are checked, fails the case too.
    EXPECT_EQ(r.err, "velmora-relay: " + GetParam().why + "\n" + usage + "Try 'velmora-relay --help'.\n");
    EXPECT_EQ(r.out, "");
}

// The lambda at the end turns each case's name into part of the test's name, so a name must be
// unique and hold only letters, digits and underscores. The values sit close to the limits: 100001
// is one above the maximum, 0680 contains a digit that is not octal, and 1777 is octal but above
// 0777.
INSTANTIATE_TEST_SUITE_P(
    Args, UsageErrors,
    ::testing::Values(UsageCase{"socket_without_value", {"--socket"}, "--socket needs a value"},
                      UsageCase{"fifo_without_value", {"--log", "--mic-fifo"}, "--mic-fifo needs a value"},
                      UsageCase{"status_without_value", {"--status"}, "--status needs a value"},
                      UsageCase{"status_mode_without_value", {"--status-mode"}, "--status-mode needs a value"},
                      UsageCase{"status_group_without_value", {"--status-group"}, "--status-group needs a value"},
                      UsageCase{"max_clients_without_value", {"--max-clients"}, "--max-clients needs a value"},
                      UsageCase{"unknown_option", {"--verbose"}, "unknown option '--verbose'"},
                      UsageCase{"unknown_short_option", {"-x"}, "unknown option '-x'"},
                      UsageCase{"option_glued_to_a_word", {"--socketx"}, "unknown option '--socketx'"},
                      UsageCase{"stray_argument", {"--socket", "/tmp/x", "extra"},
                                "unexpected argument 'extra' (every value follows its option)"},
                      UsageCase{"max_clients_not_a_number", {"--max-clients", "many"},
                                "--max-clients: must be a whole number from 1 to 100000, not 'many'"},
                      UsageCase{"max_clients_too_many", {"--max-clients=100001"},
                                "--max-clients: must be a whole number from 1 to 100000, not '100001'"},
                      UsageCase{"status_mode_not_octal", {"--status-mode", "0680"},
                                "--status-mode: must be an octal mode from 0000 to 0777 (e.g. 0660), not '0680'"},
                      UsageCase{"status_mode_too_big", {"--status-mode", "1777"},
                                "--status-mode: must be an octal mode from 0000 to 0777 (e.g. 0660), not '1777'"},
                      UsageCase{"status_group_unknown", {"--status-group", "no-such-group-here"},
                                "--status-group: no group 'no-such-group-here' (give a group's name or number)"},
                      UsageCase{"status_access_without_status", {"--status", "none", "--status-mode", "0660"},
                                "--status-mode and --status-group need a status socket, not --status none"}),
    [](const auto& info) { return std::string(info.param.name); });

// -h and --help, -V and --version: the whole help on standard output, exit 0,
// and every option the parser takes in it.
TEST(CommandLine, HelpAndVersionInBothSpellings) {
    for (const char* flag : {"-h", "--help"}) {
        auto r = run({VELMORA_RELAY_BIN, flag});
        EXPECT_EQ(r.code, 0) << flag;
        EXPECT_EQ(r.err, "") << flag;
        // Searching backwards from position 0 can match only at the very start, so the help has to
        // begin with the usage text, not just contain it.
        EXPECT_EQ(r.out.rfind(usage, 0), 0u) << r.out;
        // "--status PATH" is looked for with its value, because a bare "--status" would also be
        // found inside "--status-mode".
        for (const char* option : {"--socket", "--mic-fifo", "--status PATH", "--status-mode", "--status-group", "--dump",
                                   "--max-clients", "--log", "-h, --help", "-V, --version", "Exit codes: 0"})
            EXPECT_NE(r.out.find(option), std::string::npos) << option << " missing from " << flag;
    }
    auto long_form = run({VELMORA_RELAY_BIN, "--version"});
    auto short_form = run({VELMORA_RELAY_BIN, "-V"});
    EXPECT_EQ(short_form.code, 0);
    EXPECT_EQ(short_form.out, long_form.out);
    EXPECT_EQ(short_form.out.rfind("velmora-relay ", 0), 0u);
}

TEST(CommandLine, NoSocketAndNoRuntimeDir) {
    auto r = run({VELMORA_RELAY_BIN}, {{"XDG_RUNTIME_DIR", ""}});
    EXPECT_EQ(r.code, 2);
    // Unlike the errors above, this one comes without the usage text: the single line is all of
    // standard error.
    EXPECT_EQ(r.err, "velmora-relay: --socket required (XDG_RUNTIME_DIR is not set, so there is no default)\n");
}

TEST(CommandLine, PathLengthLimit) {
    TempDir dir;
    // Exactly 107 characters fit the socket address with its terminating zero.
    std::string base = dir.path() + "/";
    // The padding depends on the directory's length: a base of 20 characters gets 87 more. The
    // base must not be longer than 107, or the unsigned subtraction would wrap round to a huge
    // count.
    std::string p107 = base + std::string(107 - base.size(), 's');
    std::string p108 = p107 + "t";
    ASSERT_EQ(p107.size(), 107u);

    auto too_long = run({VELMORA_RELAY_BIN, "--socket", p108});
    EXPECT_EQ(too_long.code, 2);
    EXPECT_EQ(too_long.err, "velmora-relay: --socket: path too long (108 bytes, at most 107): " + p108 + "\n");

    // The longest path allowed has to work as far as listening, not merely pass the length check.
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
        // SIGKILL cannot be caught, so the relay has no chance to remove its socket file. Waiting
        // for its end makes sure that the next relay finds only the file, not a live listener.
        first.signal(SIGKILL);
        first.wait(20s);
    }
    struct stat st;
    // Without a leftover socket the second start would prove nothing, so its presence is asserted
    // first. lstat looks at the path itself and does not follow a link.
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    ASSERT_TRUE(S_ISSOCK(st.st_mode));

    test_support::Process relay;
    ASSERT_TRUE(relay.start({VELMORA_RELAY_BIN, "--log"}, {{"XDG_RUNTIME_DIR", dir.path()}}, dir.path()));
    // The pid ties the line to this process, and the wait ensures that the file examined next
    // belongs to the second relay.
    ASSERT_TRUE(relay.wait_stderr_contains("listening on " + sock + " (protocol v1, pid " + std::to_string(relay.pid()) + ")", 20s))
        << relay.stderr_text();
    ASSERT_EQ(lstat(sock.c_str(), &st), 0);
    // On Linux, connecting needs write permission on the socket file. 0666 gives it to every user,
    // so the umask must not have taken any bits away.
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(30s), 0);
    EXPECT_NE(relay.stderr_text().find("VL-Relay: exiting"), std::string::npos);
    EXPECT_NE(access(sock.c_str(), F_OK), 0) << "socket file left behind";
}

// SIGINT has to lead to the same orderly end as SIGTERM. Its default action would kill the process
// and leave the socket file in place.
TEST(CommandLine, SigintEndsTheAcceptLoop) {
    Relay relay;
    ASSERT_TRUE(relay.started());
    EXPECT_EQ(relay.stop(SIGINT), 0);
    EXPECT_NE(access(relay.socket_path().c_str(), F_OK), 0);
}

TEST(CommandLine, AFileThatIsNotASocketIsLeftAlone) {
    TempDir dir;
    const std::string path = dir.file("precious.txt");
    // The stream is a temporary, destroyed at the end of the statement, so the text is in the file
    // before the relay starts.
    std::ofstream(path) << "keep me";
    auto r = run({VELMORA_RELAY_BIN, "--socket", path, "--log"});
    // The exit code is 1 and not 2 because the command line was well formed and the bind failed.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("bind " + path + ": Address already in use: " + path +
                         " is a regular file, not a socket: choose another --socket or remove it"),
              std::string::npos)
        << r.err;
    // Reading the text back shows that the file was neither replaced nor emptied.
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
    // The socket path is the relative name "--log", so the shell first changes into the temporary
    // directory. exec then puts the relay in the shell's place, which makes the signal and the
    // exit code below the relay's own.
    ASSERT_TRUE(relay.start({"/bin/sh", "-c", "cd '" + dir.path() + "' && exec " + relay_bin + " --socket --log"}, {},
                            dir.path()));
    ASSERT_TRUE(test_support::wait_until([&] { return access(dir.file("--log").c_str(), F_OK) == 0; }, 20s));
    // A probe: its teardown line is always written, the probe line only in
    // verbose mode, and it would come first.
    const int probe = test_support::connect_unix(dir.file("--log"));
    ASSERT_GE(probe, 0);
    close(probe);
    ASSERT_TRUE(relay.wait_stderr_contains("VL-Relay: [0] gone (): cb=0", 20s)) << relay.stderr_text();
    relay.signal(SIGTERM);
    // A sanitizer's report ends the relay with its own code: show what it said.
    EXPECT_EQ(relay.wait(30s), 0) << relay.stderr_text();
    EXPECT_EQ(relay.stderr_text().find("probe?"), std::string::npos) << relay.stderr_text();
    EXPECT_NE(relay.stderr_text().find("VL-Relay: listening on --log"), std::string::npos);
}

TEST(CommandLine, OptionValuesAfterAnEqualsSign) {
    TempDir dir;
    const std::string sock = dir.file("eq.sock");
    const std::string fifo = dir.file("mic.fifo");
    test_support::Process relay;
    ASSERT_TRUE(relay.start({VELMORA_RELAY_BIN, "--socket=" + sock, "--mic-fifo=" + fifo, "--log"}, {}, dir.path()));
    // The space after the path marks its end: a longer name such as eq.sock2 would not match.
    ASSERT_TRUE(relay.wait_stderr_contains("listening on " + sock + " ", 20s)) << relay.stderr_text();
    // There is no wait here, so this relies on the relay writing the FIFO line before the
    // listening line.
    EXPECT_NE(relay.stderr_text().find("mic-fifo: will write s16le 48000 Hz mono to " + fifo + " "), std::string::npos)
        << relay.stderr_text();
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(30s), 0);
}

}  // namespace
