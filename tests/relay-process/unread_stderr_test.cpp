// SPDX-License-Identifier: MIT
// The relay with its standard error on a pipe that nobody reads, as when an
// app starts it and never drains its output: the pipe fills within the first
// connections, and from then on every log line would block whoever writes
// it. The relay must go on serving connections, play a client's pattern
// bit-exact while a verbose client floods it with control messages, end on
// SIGTERM, and, once the pipe is read again, say how many lines it dropped.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pattern_client.h"
#include "relay_harness.h"

namespace {

using namespace relay_process;

// A pipe for the relay's standard error: the test keeps the read end and does
// not read it until it wants to.
struct UnreadPipe {
    int read_end = -1, write_end = -1;
    UnreadPipe() {
        int p[2];
        if (pipe2(p, O_CLOEXEC) != 0) return;
        read_end = p[0];
        write_end = p[1];
        (void)fcntl(write_end, F_SETPIPE_SZ, 4096);  // full after a few dozen lines
    }
    ~UnreadPipe() {
        if (read_end >= 0) close(read_end);
        if (write_end >= 0) close(write_end);
    }
    void close_write_end() {
        close(write_end);
        write_end = -1;
    }
    // Reads what is there until `needle` has come, or the time-out.
    bool drain_until(const std::string& needle, std::string* text, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        char buf[65536];
        while (std::chrono::steady_clock::now() < deadline) {
            if (text->find(needle) != std::string::npos) return true;
            pollfd p{read_end, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = read(read_end, buf, sizeof buf);
            if (n <= 0) return text->find(needle) != std::string::npos;
            text->append(buf, static_cast<size_t>(n));
        }
        return text->find(needle) != std::string::npos;
    }
};

// `count` connections, `parallel` at a time: each gets its ack and leaves.
// Returns how many were served.
int serve_connections(const std::string& socket, int count, int parallel, int first_id) {
    std::atomic<int> next{0}, served{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < parallel; ++t) {
        threads.emplace_back([&] {
            for (int i = next.fetch_add(1); i < count; i = next.fetch_add(1)) {
                RawClient c;
                Hello h;
                h.id = first_id + i;
                if (c.handshake(socket, h))
                    served.fetch_add(1);
                else
                    next.store(count);  // a stuck relay: no point in waiting out every time-out
            }
        });
    }
    for (auto& t : threads) t.join();
    return served.load();
}

bool no_output_stream_left(const Relay& relay) {
    for (auto& s : engine_streams(relay))
        if (s["dir"] == "output") return false;
    return true;
}

int the_output_stream(const Relay& relay) {
    int id = -1;
    for (auto& s : engine_streams(relay))
        if (s["dir"] == "output") id = std::stoi(s["id"]);
    return id;
}

TEST(UnreadStderr, ThousandConnectionsThenAVerboseFloodBesideAPatternClient) {
    UnreadPipe pipe;
    ASSERT_GE(pipe.read_end, 0);
    Relay relay{RelayOptions{.extra_args = {}, .env = {}, .output_dir = true, .stderr_fd = pipe.write_end}};
    pipe.close_write_end();  // the relay holds the only one
    ASSERT_TRUE(relay.started());

    // A few at a time, so that a cap on connections cannot refuse them.
    EXPECT_EQ(serve_connections(relay.socket_path(), 1000, 4, 1000), 1000);
    ASSERT_TRUE(test_support::wait_until([&] { return no_output_stream_left(relay); }, 60s))
        << "clients not torn down";

    PatternClient good;
    ASSERT_TRUE(good.start(relay.socket_path(), 1));
    const int good_stream = the_output_stream(relay);
    ASSERT_GT(good_stream, 0);

    // Verbose for the whole process from this hello on; the types differ, so
    // each message is a line of its own.
    RawClient flood;
    Hello h;
    h.id = 2;
    h.log = 1;
    ASSERT_TRUE(flood.handshake(relay.socket_path(), h));
    uint64_t sent = 0;
    while (!good.finished()) {
        std::vector<uint8_t> batch;
        for (uint32_t k = 0; k < 512; ++k) {
            const uint32_t type = 100 + static_cast<uint32_t>((sent + k) % 64);
            for (int b = 0; b < 4; ++b) batch.push_back(static_cast<uint8_t>(type >> (8 * b)));
            for (int b = 0; b < 4; ++b) batch.push_back(0);
        }
        ASSERT_TRUE(flood.send(batch)) << "the relay stopped reading the flood";
        sent += 512;
    }
    RecordProperty("flood_messages", static_cast<int>(sent));
    good.join();
    const bool late = good.was_late();
    flood.close();
    good.raw().close();
    // Its WAV is complete once its stream is closed.
    ASSERT_TRUE(test_support::wait_until([&] { return no_output_stream_left(relay); }, 30s));

    // Still serving, with its standard error as stuck as ever.
    RawClient next;
    Hello hn;
    hn.id = 3;
    EXPECT_TRUE(next.handshake(relay.socket_path(), hn));
    next.close();
    EXPECT_TRUE(relay.process().running());

    expect_pattern_intact(relay, good_stream, late);

    // Read again, the output catches up and owns up to what it lost.
    std::string text;
    EXPECT_TRUE(pipe.drain_until("lines dropped (standard error not keeping up)", &text, 60s)) << text.substr(0, 2000);
    EXPECT_FALSE(test_support::has_sanitizer_report(text)) << text;

    EXPECT_EQ(relay.stop(), 0);
}

TEST(UnreadStderr, SigtermEndsTheRelayWhileItsStandardErrorIsFull) {
    UnreadPipe pipe;
    ASSERT_GE(pipe.read_end, 0);
    Relay relay{RelayOptions{
        .extra_args = {"--log"}, .env = {}, .output_dir = false, .stderr_fd = pipe.write_end}};
    pipe.close_write_end();
    ASSERT_TRUE(relay.started());
    EXPECT_EQ(serve_connections(relay.socket_path(), 100, 4, 1), 100);
    RawClient stays;
    Hello h;
    h.id = 500;
    ASSERT_TRUE(stays.handshake(relay.socket_path(), h));
    EXPECT_EQ(relay.stop(SIGTERM), 0);
}

}  // namespace
