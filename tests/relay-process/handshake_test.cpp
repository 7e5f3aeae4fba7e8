// SPDX-License-Identifier: MIT
// The hello/ack exchange with the real binary: acks, descriptors, ring headers
// at ack time, refusals and the log lines of a connection.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "relay_harness.h"

namespace {

using namespace relay_process;

// Speaks the relay's socket protocol directly: a test sends a hello, whole, cut short or wrong,
// and checks the ack, the descriptors that come with it and the header of the mapped ring. The
// host engine's control socket shows the same connection from the other side, as open streams, and
// lets a test make an open or a start fail. The relay works in its own process, so effects that
// follow the ack, such as log lines, callbacks and closed streams, are mostly waited for with a
// timeout.
class Handshake : public ::testing::Test {
protected:
    // googletest builds a new fixture for each test, so each has its own relay, and log counts and
    // injected failures do not carry over.
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    void SetUp() override { ASSERT_TRUE(relay.started()) << relay.log(); }
};

TEST_F(Handshake, PlainHelloIsServedWithOneRing) {
    RawClient c;
    Hello h;  // flags 0, every number 0
    h.id = 11;
    h.name = "plain";
    ASSERT_TRUE(c.connect(relay.socket_path()));
    ASSERT_TRUE(c.send_hello(h));
    std::vector<int> fds;
    ASSERT_TRUE(c.read_ack(&c.ack, &fds));
    const Ack& a = c.ack;
    EXPECT_EQ(a.magic, 0x564C4131u);
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.sample_rate, 48000);
    // Performance mode NONE: the mixer path's 20 ms bursts; the default 12 ms
    // are one whole burst, and the path holds at least two.
    EXPECT_EQ(a.frames_per_burst, 960);
    // 12 ms at 48000 Hz are 576 frames, which round up to one burst of 960; the minimum of two
    // bursts then makes 1920.
    EXPECT_EQ(a.buffer_frames, 1920);
    EXPECT_EQ(a.out_capacity, 12000u);
    // Flags of 0 ask for no microphone, so the capture fields stay 0 and only the playback ring's
    // descriptor arrives.
    EXPECT_EQ(a.in_capacity, 0u);
    EXPECT_EQ(a.in_rate, 0);
    EXPECT_EQ(a.mic_status, 0);
    EXPECT_EQ(a.reserved, 0u);
    ASSERT_EQ(fds.size(), 1u);

    ASSERT_TRUE(c.out.map(fds[0]));
    // The file is a 76-byte header followed by 12000 stereo frames of 8 bytes, 96076 bytes in all.
    EXPECT_EQ(c.out.file_size(), 76u + 12000u * 8u);
    EXPECT_EQ(c.out.u32(ClientRing::MAGIC), 0x564C5247u);
    EXPECT_EQ(c.out.u32(ClientRing::VERSION), 1u);
    EXPECT_EQ(c.out.capacity(), 12000u);
    EXPECT_EQ(c.out.i32(ClientRing::RATE), 48000);
    EXPECT_EQ(c.out.u32(ClientRing::CHANNELS), 2u);
    EXPECT_EQ(c.out.u32(ClientRing::ACTIVE), 1u);
    EXPECT_EQ(c.out.u32(ClientRing::CLOSED), 0u);
    EXPECT_EQ(c.out.i32(ClientRing::TARGET_FILL), 1920);
    EXPECT_EQ(c.out.i32(ClientRing::DEVICE_BUFFER), 1920);
    EXPECT_EQ(c.out.i32(ClientRing::BURST), 960);
    // The seals keep us from cutting the file under the relay.
    EXPECT_NE(ftruncate(c.out.fd(), 0), 0);

    // Shared mode, no performance mode asked for.
    auto streams = engine_streams(relay);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["dir"], "output");
    EXPECT_EQ(streams[0]["state"], "started");
    EXPECT_EQ(streams[0]["sharing"], "1");
    // These are AAudio's own constants: sharing 1 is shared and performance mode 10 is none. The
    // next test expects 0 for exclusive and 12 for low latency.
    EXPECT_EQ(streams[0]["perf"], "10");

    EXPECT_TRUE(relay.wait_log("[11] hello from plain: perf=0 share=1 adaptive=0 decay=0 watchdog=0 mic=0 ms=0 maxms=0 bf=0 mbf=0"));
    EXPECT_TRUE(relay.wait_log("[11] serving: out ring 12000 frames, in ring 0 frames @ 0"));

    // Playback reaches the ring: callbacks are counted in the header.
    EXPECT_TRUE(test_support::wait_until([&] { return c.out.u32(ClientRing::CALLBACKS) > 10; }, 20s));
    c.close();
    EXPECT_TRUE(relay.wait_log("[11] gone (plain): cb="));
    // The client's mapping outlives its connection, so the header can still be read after the
    // close, and the relay's closed mark shows up in it.
    EXPECT_TRUE(test_support::wait_until([&] { return c.out.u32(ClientRing::CLOSED) == 1; }, 20s));
}

TEST_F(Handshake, SettingsFromTheHello) {
    RawClient c;
    Hello h;
    h.flags = FLAG_EXCLUSIVE | FLAG_ADAPTIVE | FLAG_DECAY | FLAG_WATCHDOG;
    h.perf = -1;  // any value but 0 and 2: low latency
    h.maxms = 20;
    // 20 ms at 48000 Hz are 960 frames. That figure, not the 100 sent as mbf, is expected both in
    // the log line and as the stream's capacity.
    h.mbf = 100;
    h.ms = 5;
    h.id = 12;
    h.name = std::string(64, 'n');  // no terminating zero: shown with 63 bytes
    ASSERT_TRUE(c.handshake(relay.socket_path(), h));
    EXPECT_EQ(c.ack.buffer_frames, 384);
    EXPECT_TRUE(relay.wait_log("[12] hello from " + std::string(63, 'n') +
                               ": perf=-1 share=0 adaptive=1 decay=1 watchdog=1 mic=0 ms=5 maxms=20 bf=0 mbf=960"));
    auto streams = engine_streams(relay);
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0]["perf"], "12");
    EXPECT_EQ(streams[0]["sharing"], "0");
    EXPECT_EQ(streams[0]["capacity"], "960");
}

TEST_F(Handshake, HugeAndNegativeNumbersAreServed) {
    RawClient c;
    Hello h;
    h.perf = 2147483647;
    h.ms = 2147483647;
    // This spells the smallest 32-bit integer. 2147483648 does not fit an int, so the value cannot
    // be written directly as an int literal.
    h.maxms = -2147483647 - 1;
    h.bf = -5;
    h.mbf = 2147483647;
    h.stall_ms = 0xFFFFFFFFu;
    h.decay_quiet_ms = 0xFFFFFFFFu;
    h.decay_window_ms = 0xFFFFFFFFu;
    h.backoff_max = 0xFFFFFFFFu;
    h.id = -2147483647 - 1;
    h.flags = 0xFFFFFFE0u | FLAG_ADAPTIVE | FLAG_DECAY;  // bits 5..31 are ignored
    ASSERT_TRUE(c.handshake(relay.socket_path(), h)) << relay.log();
    EXPECT_EQ(c.ack.status, 0);
    // A good ack alone would not do: the callbacks must keep running with these numbers, so that a
    // calculation going wrong only after the handshake shows as well.
    EXPECT_TRUE(test_support::wait_until([&] { return c.out.u32(ClientRing::CALLBACKS) > 5; }, 20s));
    c.close();
    EXPECT_TRUE(relay.wait_log("[-2147483648] gone"));
}

TEST_F(Handshake, HelloInPiecesIsAssembled) {
    RawClient c;
    Hello h;
    h.id = 13;
    auto bytes = h.bytes();
    ASSERT_TRUE(c.connect(relay.socket_path()));
    for (size_t off = 0; off < bytes.size(); off += 50) {
        ASSERT_TRUE(c.send(std::vector<uint8_t>(bytes.begin() + off, bytes.begin() + std::min(off + 50, bytes.size()))));
        // The pause gives the relay time to read each piece by itself. Without it several pieces
        // could arrive in one read, and the assembling would hardly be tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::vector<int> fds;
    ASSERT_TRUE(c.read_ack(&c.ack, &fds));
    EXPECT_EQ(c.ack.status, 0);
    EXPECT_EQ(fds.size(), 1u);
    // No ring is mapped in this test, so it closes the received descriptor itself.
    for (int f : fds) close(f);
}

TEST_F(Handshake, WrongMagicGetsNoReply) {
    RawClient c;
    Hello h;
    h.magic = 0x12345678;
    ASSERT_TRUE(c.connect(relay.socket_path()));
    ASSERT_TRUE(c.send_hello(h));
    EXPECT_TRUE(c.closed_by_peer());  // closed without a single byte
    // A wrong magic is logged just as if no hello had come at all.
    EXPECT_TRUE(relay.wait_log("VL-Relay: connection closed before a hello (probe?)"));
    EXPECT_TRUE(relay.wait_log("[0] gone (): cb=0 ring underruns=0"));
}

TEST_F(Handshake, VersionMismatchReply) {
    RawClient c;
    Hello h;
    h.version = 2;
    h.id = 14;
    ASSERT_TRUE(c.connect(relay.socket_path()));
    ASSERT_TRUE(c.send_hello(h));
    std::vector<int> fds;
    Ack a;
    ASSERT_TRUE(c.read_ack(&a, &fds));
    EXPECT_EQ(a.magic, 0x564C4131u);
    // Unlike a wrong magic, a wrong version is answered: the ack carries this status, zeros in the
    // other fields checked and no descriptor, and then the connection closes.
    EXPECT_EQ(a.status, -890);
    EXPECT_EQ(a.sample_rate, 0);
    EXPECT_EQ(a.frames_per_burst, 0);
    EXPECT_EQ(a.buffer_frames, 0);
    EXPECT_EQ(a.out_capacity, 0u);
    EXPECT_EQ(a.in_capacity, 0u);
    EXPECT_EQ(a.mic_status, 0);
    EXPECT_TRUE(fds.empty());
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_TRUE(relay.wait_log("protocol mismatch: driver 2, helper 1 - refusing"));
    // The hello carried id 14, yet the line shows 0, so the id of a refused hello is not taken
    // over.
    EXPECT_TRUE(relay.wait_log("[0] gone (): cb=0"));
}

TEST_F(Handshake, ClosingBeforeAHello) {
    // 0 is a bare connect. 375 bytes still fall short of a whole hello, so both cases must end in
    // the same log lines.
    for (size_t sent : {size_t{0}, size_t{375}}) {
        RawClient c;
        ASSERT_TRUE(c.connect(relay.socket_path()));
        const std::vector<uint8_t> hello = Hello{}.bytes();
        if (sent) {
            ASSERT_TRUE(c.send(std::vector<uint8_t>(hello.begin(), hello.begin() + static_cast<long>(sent))));
        }
        c.close();
    }
    EXPECT_TRUE(relay.process().wait_stderr(
        [](const std::string& s) {
            size_t n = 0;
            for (size_t p = s.find("VL-Relay: [0] gone (): cb=0 ring underruns=0"); p != std::string::npos;
                 p = s.find("VL-Relay: [0] gone (): cb=0 ring underruns=0", p + 1))
                ++n;
            // Neither client got an id across, so their lines are identical and one match would
            // not show that both were handled. Each probe line precedes its teardown line, which
            // is why the count after this wait needs no wait of its own.
            return n == 2;
        },
        20s))
        << relay.log();
    EXPECT_EQ(relay.process().stderr_count("VL-Relay: connection closed before a hello (probe?)"), 2u);
}

TEST_F(Handshake, OutputOpenFailureIsReportedInTheAck) {
    {
        RawClient warm;  // the engine's control socket comes up with its first use
        ASSERT_TRUE(warm.handshake(relay.socket_path(), Hello{}));
    }
    // The warm-up client has just gone out of scope. Its stream must be closed before the failures
    // are set up, so that the engine holds no stream but those this test causes.
    ASSERT_TRUE(test_support::wait_until([&] { return engine_streams(relay).empty(); }, 20s));
    ASSERT_EQ(relay.control("fail-open 1 -881").back().rfind("ok", 0), 0u);
    RawClient c;
    Hello h;
    h.id = 15;
    ASSERT_TRUE(c.connect(relay.socket_path()));
    ASSERT_TRUE(c.send_hello(h));
    std::vector<int> fds;
    Ack a;
    ASSERT_TRUE(c.read_ack(&a, &fds));
    // The injected code comes back unchanged, so a client sees the engine's own error.
    EXPECT_EQ(a.status, -881);
    EXPECT_EQ(a.sample_rate, 0);
    EXPECT_EQ(a.out_capacity, 0u);
    EXPECT_TRUE(fds.empty());
    EXPECT_TRUE(c.closed_by_peer());
    EXPECT_TRUE(relay.wait_log("[15] output open failed: -881"));

    // Now the open succeeds and the start fails. At that point a stream already exists, and the
    // relay has to close it before giving up on the client.
    ASSERT_EQ(relay.control("fail-start 1 -889").back().rfind("ok", 0), 0u);
    RawClient d;
    ASSERT_TRUE(d.connect(relay.socket_path()));
    ASSERT_TRUE(d.send_hello(h));
    fds.clear();
    ASSERT_TRUE(d.read_ack(&a, &fds));
    EXPECT_EQ(a.status, -889);
    EXPECT_TRUE(fds.empty());
    // The stream that would not start was closed, not leaked.
    EXPECT_TRUE(test_support::wait_until([&] { return engine_streams(relay).empty(); }, 20s));
}

TEST_F(Handshake, ControlMessages) {
    RawClient c;
    Hello h;
    h.id = 17;
    ASSERT_TRUE(c.handshake(relay.socket_path(), h));
    ASSERT_TRUE(c.send_control(7, 0xdeadbeef));
    EXPECT_TRUE(relay.wait_log("VL-Relay: [17] unknown msg 7"));
    ASSERT_TRUE(c.send_control(3));  // keepalive
    ASSERT_TRUE(c.send_control(1));  // mic on without an in ring: nothing
    ASSERT_TRUE(c.send_control(2));  // mic off without mic on: nothing
    // Neither the unknown message nor the ones with nothing to do may end the connection. The 300
    // ms leave time for a wrong close to show.
    EXPECT_FALSE(c.closed_by_peer(std::chrono::milliseconds(300)));
    // The counter is read after the messages were sent, so its growth shows that playback is still
    // running, not merely that it ran earlier.
    uint32_t before = c.out.u32(ClientRing::CALLBACKS);
    EXPECT_TRUE(test_support::wait_until([&] { return c.out.u32(ClientRing::CALLBACKS) > before; }, 20s));
}

}  // namespace
