// SPDX-License-Identifier: MIT
// Connections that never send a hello, against the client limit, the
// descriptor limit and the accept loop: a playing client keeps playing,
// a client that speaks the protocol still gets in, the relay keeps running.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <regex>

#include "pattern_client.h"

namespace {

using namespace relay_process;

// A connection that waits in the relay's backlog is not refused: a blocking
// connect would wait as long as the relay does not accept. This one gives up
// at the deadline instead of hanging the test.
int connect_within(const std::string& path, std::chrono::milliseconds timeout = 20s) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return fd;
        const int err = errno;
        close(fd);
        if (err != EAGAIN || std::chrono::steady_clock::now() > deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Ends the two pattern clients (ids 1 and 2) and checks that each one's
// stream played every frame it wrote, bit-exact.
void finish_both_bit_exact(Relay& relay, PatternClient& first, PatternClient& second) {
    ASSERT_TRUE(first.finish());
    ASSERT_TRUE(second.finish());
    ASSERT_TRUE(relay.wait_log("[1] gone"));
    ASSERT_TRUE(relay.wait_log("[2] gone"));
    EXPECT_TRUE(wav_holds_pattern(relay.wav(1), first.written()));
    EXPECT_TRUE(wav_holds_pattern(relay.wav(2), second.written()));
}

bool peer_closed(int fd) {
    char b;
    return recv(fd, &b, 1, MSG_DONTWAIT) == 0;
}

// The relay ended the connection without a word: the end of the stream, or a
// reset when it closed with the hello still unread.
bool ended_without_reply(int fd, std::chrono::milliseconds timeout = 20s) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char b;
    const ssize_t r = recv(fd, &b, 1, MSG_DONTWAIT);
    return r == 0 || (r < 0 && errno == ECONNRESET);
}

// Idle connections held open on this side (closed on destruction). The test
// process raises its own descriptor limit to hold them all; where the hard
// limit does not allow that, connections the relay has closed are let go as
// it goes, which the relay cannot tell apart.
class IdleConnections {
public:
    ~IdleConnections() { close_all(); }
    ::testing::AssertionResult open(const std::string& path, int n) {
        rlimit l{};
        getrlimit(RLIMIT_NOFILE, &l);
        const rlim_t want = static_cast<rlim_t>(n) + 256;
        if (l.rlim_cur < want) {
            l.rlim_cur = l.rlim_max == RLIM_INFINITY || l.rlim_max > want ? want : l.rlim_max;
            setrlimit(RLIMIT_NOFILE, &l);
        }
        const bool reap = l.rlim_cur < want;
        for (int i = 0; i < n; ++i) {
            const int fd = connect_within(path);
            if (fd < 0) return ::testing::AssertionFailure() << "connection " << i << " not taken: " << errno;
            fds_.push_back(fd);
            if (reap && fds_.size() % 64 == 0) let_go_of_closed();
        }
        opened_ += n;
        return ::testing::AssertionSuccess();
    }
    // How many of those opened the relay has closed (reaped ones included).
    size_t closed_by_relay() const {
        size_t n = reaped_;
        for (int fd : fds_) n += peer_closed(fd) ? 1 : 0;
        return n;
    }
    void close_all() {
        for (int fd : fds_) close(fd);
        fds_.clear();
    }

private:
    void let_go_of_closed() {
        std::vector<int> keep;
        for (int fd : fds_) {
            if (peer_closed(fd)) {
                close(fd);
                ++reaped_;
            } else {
                keep.push_back(fd);
            }
        }
        fds_.swap(keep);
    }
    std::vector<int> fds_;
    size_t reaped_ = 0;
    int opened_ = 0;
};

size_t threads_of(pid_t pid) { return test_support::count_dir("/proc/" + std::to_string(pid) + "/task"); }

int logged_max_clients(const std::string& log) {
    std::smatch m;
    static const std::regex re("max clients ([0-9]+) \\(descriptor limit 256\\)");
    return std::regex_search(log, m, re) ? std::stoi(m[1]) : -1;
}

TEST(ClientLimit, AValueThatIsNotAWholeNumberFromOneIsAUsageError) {
    for (const char* v : {"0", "-3", "x", "", "12x", " 5", "100001", "99999999999999999999"}) {
        auto r = test_support::run({VELMORA_RELAY_BIN, "--socket", "/nonexistent/relay.sock", "--max-clients", v});
        EXPECT_EQ(r.code, 2) << "'" << v << "'";
        EXPECT_EQ(r.err.rfind("velmora-relay: --max-clients: must be a whole number from 1 to 100000, not '" +
                              std::string(v) + "'\nusage: velmora-relay",
                              0),
                  0u)
            << "'" << v << "': " << r.err;
    }
    auto missing = test_support::run({VELMORA_RELAY_BIN, "--socket", "/nonexistent/relay.sock", "--max-clients"});
    EXPECT_EQ(missing.code, 2);
}

TEST(ClientLimit, AThousandIdleConnectionsUnderADescriptorLimitOf256KeepNobodyOut) {
    RelayOptions opts;
    opts.open_files = 256;
    Relay relay{opts};
    ASSERT_TRUE(relay.started()) << relay.log();
    const pid_t pid = relay.process().pid();
    // The default limit is lowered so that its clients' descriptors fit.
    const int max_clients = logged_max_clients(relay.log());
    ASSERT_GT(max_clients, 1) << relay.log();

    PatternClient playing;
    ASSERT_TRUE(playing.start_until_finish(relay.socket_path(), 1));
    ASSERT_TRUE(playing.played_more(4800));

    IdleConnections idle;
    ASSERT_TRUE(idle.open(relay.socket_path(), 1000)) << relay.log();
    ASSERT_TRUE(relay.process().running()) << relay.log();
    // Idle connections gave way, oldest first: at most the limit stays open,
    // and so does the number of client threads.
    EXPECT_TRUE(test_support::wait_until([&] { return idle.closed_by_relay() >= 1000u - max_clients; }, 30s))
        << idle.closed_by_relay() << " closed";
    // (Threads of records just released may take a moment to end.)
    EXPECT_TRUE(test_support::wait_until([&] { return threads_of(pid) <= static_cast<size_t>(max_clients) + 16; }, 30s))
        << threads_of(pid) << " threads";
    RecordProperty("max_clients", max_clients);
    RecordProperty("threads_after_flood", static_cast<int>(threads_of(pid)));
    EXPECT_TRUE(relay.wait_log("connections without a hello fill their share of --max-clients"));

    // A client that speaks the protocol is served while the idle ones are still open.
    PatternClient late;
    ASSERT_TRUE(late.start_until_finish(relay.socket_path(), 2)) << relay.log();
    ASSERT_TRUE(late.played_more(24000));
    ASSERT_TRUE(playing.played_more(4800));
    ASSERT_NO_FATAL_FAILURE(finish_both_bit_exact(relay, playing, late));

    idle.close_all();
    RawClient next;
    Hello h;
    h.id = 3;
    EXPECT_TRUE(next.handshake(relay.socket_path(), h)) << relay.log();
    EXPECT_TRUE(relay.process().running());
    EXPECT_EQ(relay.log().find("accept: "), std::string::npos) << relay.log();
}

TEST(ClientLimit, RefusesPastTheLimitAndIdleConnectionsGiveWayOldestFirst) {
    // Four places; connections without a hello may hold two of them.
    Relay relay{RelayOptions{{"--max-clients", "4"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    PatternClient playing;
    ASSERT_TRUE(playing.start_until_finish(relay.socket_path(), 1));

    // A third idle connection closes the first one, not the second.
    const int i1 = connect_within(relay.socket_path()), i2 = connect_within(relay.socket_path());
    ASSERT_GE(i1, 0);
    ASSERT_GE(i2, 0);
    const int i3 = connect_within(relay.socket_path());
    ASSERT_GE(i3, 0);
    EXPECT_TRUE(test_support::peer_closed(i1, 20s));
    // A client that speaks the protocol closes the oldest idle one left.
    RawClient s2, s3, s4;
    Hello h;
    h.id = 2;
    ASSERT_TRUE(s2.handshake(relay.socket_path(), h)) << relay.log();
    EXPECT_TRUE(test_support::peer_closed(i2, 20s));
    EXPECT_FALSE(peer_closed(i3));
    h.id = 3;
    ASSERT_TRUE(s3.handshake(relay.socket_path(), h)) << relay.log();
    // Full: the last idle connection makes room.
    h.id = 4;
    ASSERT_TRUE(s4.handshake(relay.socket_path(), h)) << relay.log();
    EXPECT_TRUE(test_support::peer_closed(i3, 20s));

    // Full of clients that said hello: the next is refused, with one line.
    for (int k = 0; k < 3; ++k) {
        RawClient refused;
        ASSERT_TRUE(refused.connect(relay.socket_path()));
        h.id = 50 + k;
        refused.send_hello(h);
        EXPECT_TRUE(ended_without_reply(refused.fd())) << "a fifth client was let in";
    }
    EXPECT_TRUE(relay.wait_log("client limit 4 reached - refusing connections"));
    EXPECT_EQ(relay.process().stderr_count("client limit 4 reached"), 1u);
    EXPECT_EQ(relay.log().find("[50] hello from"), std::string::npos);

    // A place comes free: the next client is served, and the refusals are counted.
    s2.close();
    ASSERT_TRUE(relay.wait_log("[2] gone"));
    RawClient s5;
    h.id = 5;
    EXPECT_TRUE(s5.handshake(relay.socket_path(), h)) << relay.log();
    EXPECT_TRUE(relay.wait_log("client limit: refused 3 connections"));

    ASSERT_TRUE(playing.played_more(4800));
    ASSERT_TRUE(playing.finish());
    const uint32_t frames = playing.written();
    ASSERT_TRUE(relay.wait_log("[1] gone"));
    EXPECT_TRUE(wav_holds_pattern(relay.wav(1), frames));
    for (int fd : {i1, i2, i3}) close(fd);
    EXPECT_TRUE(relay.process().running());
}

// Descriptors run out under a running relay (its limit lowered below what
// the client limit assumed): accept fails with EMFILE over and over. The relay
// says so once, keeps serving the client it has, lets idle connections go,
// and once descriptors are free again says how often it failed and serves.
TEST(AcceptFailures, RunningOutOfDescriptorsIsWaitedOutAndLoggedOnce) {
    Relay relay{RelayOptions{{"--max-clients", "1000"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const pid_t pid = relay.process().pid();
    PatternClient playing;
    ASSERT_TRUE(playing.start_until_finish(relay.socket_path(), 1));
    ASSERT_TRUE(playing.played_more(4800));

    const size_t in_use = test_support::count_dir("/proc/" + std::to_string(pid) + "/fd");
    const rlimit tight{in_use + 12, in_use + 12};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0) << errno;

    IdleConnections idle;
    ASSERT_TRUE(idle.open(relay.socket_path(), 300)) << relay.log();
    ASSERT_TRUE(relay.wait_log("accept: " + std::string(strerror(EMFILE)) + " - retrying")) << relay.log();
    ASSERT_TRUE(playing.played_more(9600)) << "the playing client stalled";
    EXPECT_TRUE(relay.process().running()) << relay.log();

    idle.close_all();
    PatternClient late;
    ASSERT_TRUE(late.start_until_finish(relay.socket_path(), 2)) << relay.log();
    ASSERT_TRUE(late.played_more(9600));
    // The count comes with the first accept after a quiet spell.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
            RawClient probe;
            probe.connect(relay.socket_path());
            return relay.log().find("accept: working again after ") != std::string::npos;
        },
        30s, 200ms))
        << relay.log();
    ASSERT_NO_FATAL_FAILURE(finish_both_bit_exact(relay, playing, late));
    EXPECT_EQ(relay.process().stderr_count("accept: " + std::string(strerror(EMFILE)) + " - retrying"), 1u) << "one line for the whole run";
    EXPECT_EQ(relay.process().stderr_count("accept: working again"), 1u);

    RawClient next;
    Hello h;
    h.id = 3;
    EXPECT_TRUE(next.handshake(relay.socket_path(), h)) << relay.log();
    EXPECT_TRUE(relay.process().running());
}

}  // namespace
