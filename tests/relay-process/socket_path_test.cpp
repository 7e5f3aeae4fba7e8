// SPDX-License-Identifier: MIT
// Who owns the socket path: a second relay on a live socket refuses to start,
// a relay never removes a socket another relay bound, and a relay whose
// socket file (or its directory) was removed binds the path again.
#include <sys/stat.h>
#include <unistd.h>

#include "pattern_client.h"

namespace {

using namespace relay_process;

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
};
std::optional<FileId> socket_file(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

TEST(SocketPath, ASecondRelayOnALiveSocketExitsWithOneAndTheFirstKeepsServing) {
    Relay first;
    ASSERT_TRUE(first.started()) << first.log();
    const auto bound = socket_file(first.socket_path());
    ASSERT_TRUE(bound);
    PatternClient playing;
    ASSERT_TRUE(playing.start_until_finish(first.socket_path(), 1));

    // Also with --log (standard error) and when started while the first is busy.
    for (bool log : {false, true}) {
        std::vector<std::string> argv = {VELMORA_RELAY_BIN, "--socket", first.socket_path()};
        if (log) argv.push_back("--log");
        auto second = test_support::run(argv, {{"AAUDIO_HOST_CONTROL", ""}});
        EXPECT_EQ(second.code, 1) << second.err;
        EXPECT_NE(second.err.find("velmora-relay: a relay is already running on " + first.socket_path()),
                  std::string::npos)
            << second.err;
        EXPECT_EQ(socket_file(first.socket_path()), bound) << "the first relay's socket was replaced";
        EXPECT_FALSE(test_support::has_sanitizer_report(second.err)) << second.err;
    }

    RawClient next;
    Hello h;
    h.id = 2;
    EXPECT_TRUE(next.handshake(first.socket_path(), h)) << first.log();
    ASSERT_TRUE(first.wait_log("[2] hello from"));
    ASSERT_TRUE(playing.played_more(4800));
    ASSERT_TRUE(playing.finish());
    ASSERT_TRUE(first.wait_log("[1] gone"));
    EXPECT_TRUE(wav_holds_pattern(first.wav(1), playing.written()));
    EXPECT_TRUE(first.process().running());
}

TEST(SocketPath, AStaleSocketOfADeadRelayIsReplaced) {
    Relay dead;
    ASSERT_TRUE(dead.started());
    const std::string path = dead.socket_path();
    dead.process().signal(SIGKILL);
    dead.process().wait(20s);
    ASSERT_TRUE(socket_file(path)) << "SIGKILL leaves the socket file behind";

    test_support::Process relay;
    ASSERT_TRUE(relay.start({VELMORA_RELAY_BIN, "--socket", path}, {{"AAUDIO_HOST_CONTROL", ""}}, dead.dir().path()));
    ASSERT_TRUE(relay.wait_stderr_contains("listening on " + path, 20s)) << relay.stderr_text();
    RawClient c;
    EXPECT_TRUE(c.handshake(path, Hello{}));
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(30s), 0);
    EXPECT_FALSE(socket_file(path));
    EXPECT_FALSE(test_support::has_sanitizer_report(relay.stderr_text())) << relay.stderr_text();
}

// The file and then its whole directory are removed under a running relay;
// it logs each loss once, binds again as soon as the path can be bound, and a
// client playing all along is not disturbed.
TEST(SocketPath, ARemovedSocketOrDirectoryIsBoundAgain) {
    test_support::TempDir sockets;
    const std::string dir = sockets.file("run");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string path = dir + "/relay.sock";
    Relay relay{RelayOptions{{"--socket", path}, {}, true}};  // the later --socket wins
    ASSERT_TRUE(relay.started()) << relay.log();
    ASSERT_TRUE(socket_file(path));
    PatternClient playing;
    ASSERT_TRUE(playing.start_until_finish(path, 1));

    const std::string gone = "socket " + path + " is gone - binding it again when possible";
    const std::string again = "listening on " + path + " again";
    ASSERT_EQ(unlink(path.c_str()), 0);
    ASSERT_TRUE(relay.wait_log(again)) << relay.log();
    EXPECT_EQ(relay.process().stderr_count(gone), 1u);
    RawClient second;
    Hello h;
    h.id = 2;
    EXPECT_TRUE(second.handshake(path, h)) << relay.log();
    ASSERT_TRUE(playing.played_more(4800));

    ASSERT_EQ(std::system(("rm -rf '" + dir + "'").c_str()), 0);
    ASSERT_TRUE(test_support::wait_until([&] { return relay.process().stderr_count(gone) == 2; }, 20s)) << relay.log();
    // While the directory is missing, nothing is logged again tick after tick.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_EQ(relay.process().stderr_count(gone), 2u);
    EXPECT_EQ(relay.process().stderr_count(again), 1u);
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(test_support::wait_until([&] { return relay.process().stderr_count(again) == 2; }, 20s)) << relay.log();

    PatternClient late;
    ASSERT_TRUE(late.start_until_finish(path, 3)) << relay.log();
    ASSERT_TRUE(late.played_more(9600));
    ASSERT_TRUE(playing.finish());
    ASSERT_TRUE(late.finish());
    ASSERT_TRUE(relay.wait_log("[1] gone"));
    ASSERT_TRUE(relay.wait_log("[3] gone"));
    EXPECT_TRUE(wav_holds_pattern(relay.wav(1), playing.written()));
    EXPECT_TRUE(wav_holds_pattern(relay.wav(3), late.written()));

    EXPECT_EQ(relay.stop(), 0);
    EXPECT_FALSE(socket_file(path)) << "the socket bound again is the relay's own: removed at exit";
}

// The path is taken over while a relay runs (its file removed, another relay
// started there): the first one does not take it back, and at its exit it
// leaves the other's socket alone.
TEST(SocketPath, ARelayNeverRemovesASocketAnotherRelayBound) {
    Relay first{RelayOptions{{}, {}, false}};
    ASSERT_TRUE(first.started()) << first.log();
    const std::string path = first.socket_path();
    ASSERT_EQ(unlink(path.c_str()), 0);

    test_support::Process second;
    ASSERT_TRUE(second.start({VELMORA_RELAY_BIN, "--socket", path}, {{"AAUDIO_HOST_CONTROL", ""}}, first.dir().path()));
    ASSERT_TRUE(second.wait_stderr_contains("listening on " + path, 20s)) << second.stderr_text();
    const auto theirs = socket_file(path);
    ASSERT_TRUE(theirs);
    ASSERT_TRUE(first.wait_log(path + ": another relay answers there now - leaving it")) << first.log();
    EXPECT_EQ(socket_file(path), theirs);

    EXPECT_EQ(first.stop(), 0);
    EXPECT_EQ(socket_file(path), theirs) << "the first relay removed the second one's socket";
    RawClient c;
    Hello h;
    h.id = 9;
    EXPECT_TRUE(c.handshake(path, h));
    EXPECT_TRUE(second.wait_stderr_contains("[9] hello from", 20s));
    c.close();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(30s), 0);
    EXPECT_FALSE(socket_file(path));
    EXPECT_FALSE(test_support::has_sanitizer_report(second.stderr_text())) << second.stderr_text();
}

}  // namespace
