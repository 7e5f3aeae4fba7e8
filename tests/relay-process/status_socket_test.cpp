// SPDX-License-Identifier: MIT
// The relay's status socket as its users see it: who is connected (told apart
// by connection serials even with the same hello), counts that move while a
// client plays badly or its stream is replaced, the socket file's rules, and
// peers that never read their replies costing the clients nothing.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <thread>

#include "pattern.h"
#include "relay_harness.h"
#include "status_reader.h"

namespace {

using namespace relay_process;
using test_support::wait_until;

std::string status_path(const Relay& r) { return r.socket_path() + ".status"; }

// The serving row of the client with this hello id; null when there is none.
json row_of(const std::string& path, int id) {
    auto reply = status_request(path, "clients");
    if (!reply) return nullptr;
    for (const json& c : serving(*reply))
        if (c.value("id", -1) == id) return c;
    return nullptr;
}

TEST(StatusSocket, TwoClientsWithTheSameHelloAreTwoRowsWithTheirOwnSerials) {
    Relay relay{RelayOptions{{"--log"}, {}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    Hello h;
    h.id = 7;
    h.name = "twin";
    RawClient a, b;
    ASSERT_TRUE(a.handshake(relay.socket_path(), h));
    ASSERT_TRUE(b.handshake(relay.socket_path(), h));

    auto reply = status_request(status_path(relay), "clients");
    ASSERT_TRUE(reply);
    const std::vector<json> rows = serving(*reply);
    ASSERT_EQ(rows.size(), 2u) << json(*reply).dump();
    for (const json& row : rows) {
        EXPECT_EQ(row["id"], 7);
        EXPECT_EQ(row["name"], "twin");
        EXPECT_EQ(row["pid"], static_cast<int>(getpid()));  // SO_PEERCRED: this test connected both
        EXPECT_EQ(row["uid"], static_cast<int64_t>(getuid()));
    }
    const uint64_t s1 = rows[0]["serial"], s2 = rows[1]["serial"];
    EXPECT_NE(s1, s2);

    // The log tells the two apart by the same serials.
    for (uint64_t s : {s1, s2}) {
        const std::regex hello("\\[7\\] hello from twin: .* serial=" + std::to_string(s) + "\n");
        // Log lines reach standard error through the relay's log queue, a little later.
        EXPECT_TRUE(wait_until([&] { return std::regex_search(relay.log(), hello); }, 10s)) << s << "\n" << relay.log();
    }
    // One leaves: its row goes, and its gone line carries the serial of that row.
    b.close();
    std::vector<json> left;
    ASSERT_TRUE(wait_until(
        [&] {
            auto r = status_request(status_path(relay), "clients");
            left = r ? serving(*r) : std::vector<json>{};
            return left.size() == 1;
        },
        20s));
    const uint64_t stayed = left[0]["serial"];
    ASSERT_TRUE(stayed == s1 || stayed == s2);
    const uint64_t went = stayed == s1 ? s2 : s1;
    ASSERT_TRUE(relay.wait_log("[7] gone (twin)"));
    EXPECT_TRUE(std::regex_search(relay.log(), std::regex("\\[7\\] gone \\(twin\\): cb=[0-9]+ ring underruns=[0-9]+ serial=" +
                                                          std::to_string(went) + "\n")))
        << relay.log();
}

TEST(StatusSocket, AClientThatNeverWritesShowsItsUnderrunsRisingInWatch) {
    Relay relay{RelayOptions{{}, {}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    RawClient silent;
    Hello h;
    h.id = 3;
    h.name = "silent";
    ASSERT_TRUE(silent.handshake(relay.socket_path(), h));
    // One frame, then nothing: underruns count from a client's first frame.
    const float one[2] = {0.1f, 0.1f};
    silent.out.write(one, 1);

    StatusReader watch;
    ASSERT_TRUE(watch.connect(status_path(relay)));
    ASSERT_TRUE(watch.send_line("watch 100"));
    // Every callback after it finds the ring empty: each reply must show more of them,
    // never fewer, and the ring's own counter agrees with the row.
    int64_t first = -1, last = -1;
    int replies = 0;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline && (first < 0 || last < first + 20 || replies < 3)) {
        auto reply = watch.next_reply();
        ASSERT_TRUE(reply) << "watch stopped after " << replies << " replies";
        ++replies;
        const std::vector<json> rows = serving(*reply);
        ASSERT_EQ(rows.size(), 1u);
        const int64_t under = rows[0]["underruns"];
        EXPECT_GE(under, last);
        if (first < 0) first = under;
        last = under;
    }
    EXPECT_GE(last, first + 20);
    EXPECT_GE(replies, 3);
    EXPECT_GE(static_cast<int64_t>(silent.out.u32(ClientRing::UNDERRUNS)), last);
}

TEST(StatusSocket, ReopensAreCountedWithTheReasonOfTheLatest) {
    Relay relay{RelayOptions{{"--log"}, {}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    RawClient c;
    Hello h;
    h.id = 4;
    h.name = "reopened";
    h.flags = FLAG_WATCHDOG;  // stall threshold 1 s
    ASSERT_TRUE(c.handshake(relay.socket_path(), h));
    json row = row_of(status_path(relay), 4);
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row["reopens"], 0);
    EXPECT_TRUE(row["reopen_reason"].is_null());

    // The newest started output stream is the client's current one.
    auto current_stream = [&] {
        int id = 0;
        for (auto& s : engine_streams(relay))
            if (s["dir"] == "output" && s["state"] == "started") id = std::max(id, std::stoi(s["id"]));
        return id;
    };
    struct Step {
        std::string request;  // to the host engine, %d = the current stream
        std::string reason;
    };
    const Step steps[] = {
        {"error %d -899", "stream error"},          // AAUDIO_ERROR_DISCONNECTED
        {"stall %d 8000", "data callback stalled"},  // the watchdog's reopen, within about 3 s
    };
    for (const Step& step : steps) {
        const int stream = current_stream();
        ASSERT_GT(stream, 0);
        const int64_t before = row["reopens"];
        std::string request = step.request;
        request.replace(request.find("%d"), 2, std::to_string(stream));
        ASSERT_FALSE(relay.control(request).empty());
        ASSERT_TRUE(wait_until(
            [&] {
                row = row_of(status_path(relay), 4);
                return !row.is_null() && row["reopens"] > before && row["reopen_reason"] == step.reason;
            },
            30s))
            << step.request << ": " << row.dump() << "\n" << relay.log();
        ASSERT_TRUE(wait_until([&] { return current_stream() > stream; }, 30s)) << relay.log();
    }
}

// Where the status socket goes and what happens to what is already there.
TEST(StatusSocket, OwnerOnlySocketAtItsPathRemovedAtExit) {
    enum class Before { nothing, stale_socket, regular_file };
    struct Case {
        const char* what;
        const char* status_arg;  // nullptr: the default; "none"; or a file name in the test's directory
        Before before;
        bool made;    // a socket at the path while the relay runs
        int exit_code;
    };
    const Case cases[] = {
        {"default path", nullptr, Before::nothing, true, 0},
        {"--status elsewhere", "other.status", Before::nothing, true, 0},
        {"--status none", "none", Before::nothing, false, 0},
        {"stale socket replaced", nullptr, Before::stale_socket, true, 0},
        {"regular file left alone", nullptr, Before::regular_file, false, 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        test_support::TempDir dir;
        const std::string sock = dir.file("relay.sock");
        const std::string path = k.status_arg && std::strcmp(k.status_arg, "none") != 0 ? dir.file(k.status_arg)
                                                                                          : sock + ".status";
        if (k.before == Before::stale_socket) {
            const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            std::memcpy(addr.sun_path, path.c_str(), path.size());
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
            ::close(fd);  // bound, nobody listening: stale
        }
        if (k.before == Before::regular_file) std::ofstream(path) << "keep me\n";

        std::vector<std::string> argv = {VELMORA_RELAY_BIN, "--socket", sock};
        if (k.status_arg) {
            argv.push_back("--status");
            argv.push_back(std::strcmp(k.status_arg, "none") == 0 ? "none" : path);
        }
        test_support::Process relay;
        ASSERT_TRUE(relay.start(argv, {{"AAUDIO_HOST_CONTROL", dir.file("engine.sock")}}, dir.path()));
        if (k.exit_code != 0) {
            EXPECT_EQ(relay.wait(30s), k.exit_code) << relay.stderr_text();
            std::ifstream in(path);
            std::string text;
            std::getline(in, text);
            EXPECT_EQ(text, "keep me");
            struct stat st;
            EXPECT_NE(stat(sock.c_str(), &st), 0) << "the relay's socket is not left behind";
            continue;
        }
        ASSERT_TRUE(relay.wait_stderr_contains("listening on", 30s)) << relay.stderr_text();
        struct stat st;
        if (k.made) {
            ASSERT_EQ(lstat(path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISSOCK(st.st_mode));
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            auto reply = status_request(path, "relay");
            ASSERT_TRUE(reply);
            ASSERT_EQ(reply->size(), 1u);
            EXPECT_EQ((*reply)[0]["socket"], sock);
            EXPECT_EQ((*reply)[0]["status_socket"], path);
        } else {
            EXPECT_NE(lstat((sock + ".status").c_str(), &st), 0);
        }
        relay.signal(SIGTERM);
        EXPECT_EQ(relay.wait(30s), 0);
        EXPECT_NE(lstat(path.c_str(), &st), 0) << "removed at exit";
        EXPECT_NE(lstat(sock.c_str(), &st), 0);
        EXPECT_FALSE(test_support::has_sanitizer_report(relay.stderr_text())) << relay.stderr_text();
    }
}

TEST(StatusSocket, CommandLinesThatCannotWork) {
    test_support::TempDir dir;
    const std::string sock = dir.file("relay.sock");
    const std::string base = dir.path() + "/";
    const std::string p108 = base + std::string(108 - base.size(), 's');
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err_begins;
    };
    const Case cases[] = {
        {{"--socket", sock, "--status", sock}, 2, "velmora-relay: --status must differ from --socket\n"},
        {{"--socket", sock, "--status", p108}, 2, "velmora-relay: --status: path too long (108 bytes, at most 107): " + p108 + "\n"},
        {{"--socket", sock, "--status"}, 2, "velmora-relay: --status needs a value\nusage: velmora-relay"},
        // Unreachable: 4, as velmora-top says it.
        {{"--dump", "--status", dir.file("nobody.status")}, 4, "velmora-relay: cannot connect to " + dir.file("nobody.status")},
        {{"--dump", "--socket", dir.file("nobody")}, 4, "velmora-relay: cannot connect to " + dir.file("nobody.status")},
        {{"--dump", "--socket", base + std::string(107 - base.size(), 'd')}, 2, "velmora-relay: status socket path too long"},
        {{"--dump", "--status", "none"}, 2, "velmora-relay: --dump reads the status socket: --status none leaves none to read\n"},
    };
    for (const Case& k : cases) {
        std::vector<std::string> argv = {VELMORA_RELAY_BIN};
        argv.insert(argv.end(), k.args.begin(), k.args.end());
        SCOPED_TRACE(argv.back());
        const auto r = test_support::run(argv);
        EXPECT_EQ(r.code, k.code) << r.err;
        EXPECT_EQ(r.err.rfind(k.err_begins, 0), 0u) << r.err;
        struct stat st;
        EXPECT_NE(lstat(sock.c_str(), &st), 0) << "no socket made";
    }

    // A socket path that fits leaves no room for the default status path: the
    // relay runs without one and says so.
    const std::string p107 = base + std::string(107 - base.size(), 'r');
    test_support::Process relay;
    ASSERT_TRUE(relay.start({VELMORA_RELAY_BIN, "--socket", p107, "--log"}, {}, dir.path()));
    ASSERT_TRUE(relay.wait_stderr_contains("listening on " + p107, 20s)) << relay.stderr_text();
    EXPECT_NE(relay.stderr_text().find("VL-Relay: status socket off: " + p107 + ".status is too long (use --status)"),
              std::string::npos)
        << relay.stderr_text();
    relay.signal(SIGTERM);
    EXPECT_EQ(relay.wait(30s), 0);
}

TEST(StatusSocket, TwentyWatchersThatNeverReadLeaveAGoodClientBitExact) {
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    // It takes the microphone too: the capture callback walks the clients
    // under client_list_lock, which no status reader may hold up.
    RawClient good;
    Hello h;
    h.id = 21;
    h.name = "good";
    h.flags = FLAG_MIC;
    ASSERT_TRUE(good.handshake(relay.socket_path(), h));
    ASSERT_TRUE(good.in.mapped());
    ASSERT_TRUE(good.send_control(1));  // CTL_MIC_ON

    // Twenty peers ask for a watch every 100 ms and never read a byte, until
    // the relay's writes to each of them block.
    constexpr int WATCHERS = 20;
    std::vector<std::unique_ptr<StatusReader>> watchers;
    for (int i = 0; i < WATCHERS; ++i) {
        watchers.push_back(std::make_unique<StatusReader>());
        ASSERT_TRUE(watchers.back()->connect(status_path(relay)));
        ASSERT_TRUE(watchers.back()->send_line("watch 100"));
    }
    auto writing = [&] {
        auto reply = status_request(status_path(relay), "relay");
        return reply && reply->size() == 1 ? (*reply)[0]["status"]["writing"].get<int>() : -1;
    };
    ASSERT_TRUE(wait_until([&] { return writing() >= WATCHERS; }, 120s, 100ms)) << writing();

    const uint32_t captured_before = good.in.u32(ClientRing::CALLBACKS);
    const uint32_t total = 48000 * 2;  // two seconds
    PatternWriter writer;
    while (writer.written() < total) {
        writer.top_up(good.out, 2400, total);  // 50 ms: plenty of room for a loaded machine
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(wait_until([&] { return good.out.fill() == 0; }, 30s));
    // Still stuck in their writes, and the relay still answers everyone else.
    EXPECT_GE(writing(), WATCHERS);
    EXPECT_TRUE(wait_until([&] { return good.in.u32(ClientRing::CALLBACKS) - captured_before >= 100; }, 30s))
        << "capture stopped: " << good.in.u32(ClientRing::CALLBACKS) - captured_before;
    json row = row_of(status_path(relay), 21);
    ASSERT_FALSE(row.is_null());
    good.close();
    ASSERT_TRUE(relay.wait_log("[21] gone"));

    // Silence where a loaded machine made the client late; every other frame
    // is the pattern, whole and in order.
    EXPECT_TRUE(wav_holds_pattern(relay.wav(1), total));
}

}  // namespace
