// SPDX-License-Identifier: MIT
// The shared microphone on the deterministic engine: attach, the capture
// callback's distribution and conversion, consumer counting, the handshake and
// control messages, and the reopen of a failed capture stream.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "mic/mic_fixture.h"
#include "recv_fds.h"

namespace {

using namespace relay_test;
using relay::relay_client;
using relay::ring_header;
using aaudio_host::StreamState;

// Drives the relay's microphone code against a simulated AAudio engine and checks both sides: the
// relay's own state and the engine's record of requests. Tests attach clients, count consumers to
// get the stream running, feed blocks through the capture callback and read them back from the
// clients' in rings. Stream errors are handled by a worker on another thread, so a test that
// raises one calls wait_reopen_idle before it judges the outcome. The handshake tests go through a
// socket and a real client thread instead, and use log lines as their signal that a message was
// handled.
class Mic : public MicTest {
protected:
    // Forgets the microphone and every stream, as at process start.
    void fresh_microphone() {
        while (!clients_.empty()) drop_client(clients_.back());
        // Clients go first, then the relay's state, then the engine's streams. With the last two
        // swapped, mic_state would for a moment point to a stream the engine has already
        // forgotten.
        relay::mic_state_reset_for_test();
        aaudio_host::reset();
    }
    static size_t log_count(const std::string& needle) { return LogCapture::matching(needle).size(); }
};

// ---- attach ----

TEST_F(Mic, AttachOpensTheStreamOnceAndSizesTheRingByTheCaptureRate) {
    // The capacity expected is a fifth of a second at the granted rate: 48000 / 5 = 9600, 44100 /
    // 5 = 8820, 16000 / 5 = 3200 frames.
    struct Case {
        int32_t granted_rate;
        uint32_t capacity;
    };
    for (const Case& k : {Case{48000, 9600}, Case{44100, 8820}, Case{16000, 3200}}) {
        SCOPED_TRACE(k.granted_rate);
        // Attaching reuses a stream that is already open, so without a fresh start the second case
        // would still see the 48000 Hz stream of the first. The log is cleared for the same
        // reason: the open line is counted per case.
        fresh_microphone();
        LogCapture::clear();
        // A zero sets no override, so the channel count and format are granted as requested; only
        // the rate differs from the 48000 asked for.
        set_input_grants(k.granted_rate, 0, 0);

        relay_client* a = mic_client(1, 2);  // power saving
        int32_t rate = 0;
        ASSERT_TRUE(relay::mic_attach(a, &rate));
        EXPECT_EQ(rate, k.granted_rate);
        EXPECT_EQ(a->in_ring_capacity, k.capacity);
        ring_header* ring = a->in_ring.load();
        ASSERT_NE(ring, nullptr);
        EXPECT_GE(a->in_ring_fd, 0);
        EXPECT_EQ(ring->magic, relay::RING_MAGIC);
        EXPECT_EQ(ring->capacity, k.capacity);
        EXPECT_EQ(ring->rate.load(), k.granted_rate);
        EXPECT_EQ(ring->channels, 2u);
        EXPECT_EQ(ring->active.load(), 1u);
        // Seeking to the end yields the size of the shared memory. A frame is two 32-bit floats, 8
        // bytes, so 9600 frames and the 76 bytes besides them make 76876.
        EXPECT_EQ(lseek(a->in_ring_fd, 0, SEEK_END), static_cast<off_t>(76 + 8 * k.capacity));

        // A second client shares the stream.
        relay_client* b = attached_client(2, 0);
        EXPECT_EQ(b->in_ring_capacity, k.capacity);

        // One input stream for two clients, opened with the settings of the first: a's perf 2
        // gives POWER_SAVING below, and b's perf 0 changes nothing.
        auto in = input_streams();
        ASSERT_EQ(in.size(), 1u);
        EXPECT_EQ(in[0].handle, capture_stream());
        EXPECT_EQ(in[0].state, StreamState::open);  // attaching takes no consumer
        EXPECT_EQ(in[0].req_sharing, AAUDIO_SHARING_MODE_SHARED);
        EXPECT_EQ(in[0].req_perf, AAUDIO_PERFORMANCE_MODE_POWER_SAVING);
        EXPECT_EQ(in[0].req_input_preset, AAUDIO_INPUT_PRESET_VOICE_COMMUNICATION);
        EXPECT_EQ(in[0].req_format, AAUDIO_FORMAT_PCM_FLOAT);
        EXPECT_EQ(in[0].req_channels, 2);
        EXPECT_EQ(in[0].req_sample_rate, 48000);
        EXPECT_TRUE(in[0].has_data_callback);
        EXPECT_TRUE(in[0].has_error_callback);
        EXPECT_EQ(consumers(), 0);
        // The line prints raw AAudio values: perf=11 is AAUDIO_PERFORMANCE_MODE_POWER_SAVING and
        // fmt=2 is AAUDIO_FORMAT_PCM_FLOAT. A count of 1 also shows that b's attach opened
        // nothing.
        EXPECT_EQ(log_count("mic open: req 48000/float/2ch preset=voicecomm perf=11 - got rate=" +
                            std::to_string(k.granted_rate) + " ch=2 fmt=2"),
                  1u);
    }
}

TEST_F(Mic, FailedOpenLeavesTheNextClientToTryWithItsOwnPerfMode) {
    // Just the next open fails. The relay must not remember the failure or the first client's perf
    // mode, or the second attach below would fail or ask for power saving.
    aaudio_host::fail_open(1, AAUDIO_ERROR_UNAVAILABLE);
    relay_client* first = mic_client(5, 2);
    int32_t rate = 0;
    EXPECT_FALSE(relay::mic_attach(first, &rate));
    EXPECT_EQ(first->in_ring.load(), nullptr);
    EXPECT_EQ(first->in_ring_fd, -1);
    EXPECT_TRUE(LogCapture::contains("[5] mic open failed: " + std::to_string(AAUDIO_ERROR_UNAVAILABLE) + " - mic unavailable"));
    EXPECT_EQ(capture_stream(), nullptr);

    relay_client* second = mic_client(6, 1);  // low latency
    ASSERT_TRUE(relay::mic_attach(second, &rate));
    auto in = input_streams();
    // The failed open left no stream in the engine's list, so in[0] is the one opened for the
    // second client.
    ASSERT_EQ(in.size(), 1u);
    EXPECT_EQ(in[0].req_perf, AAUDIO_PERFORMANCE_MODE_LOW_LATENCY);
}

TEST_F(Mic, StreamReportingNoUsableRateOrChannelsIsTakenAs48000Stereo) {
    // Starting from 44100 makes the fallback visible: had the stream begun at 48000, the checks at
    // the end would pass even if nothing had been adopted.
    set_input_grants(44100, 0, 0);
    relay_client* c = attached_client(1);
    ASSERT_EQ(c->in_ring.load()->rate.load(), 44100);

    // A closed stream reports AAUDIO_ERROR_INVALID_HANDLE for both: below 1.
    AAudioStreamBuilder* b = nullptr;
    ASSERT_EQ(AAudio_createStreamBuilder(&b), AAUDIO_OK);
    AAudioStreamBuilder_setDirection(b, AAUDIO_DIRECTION_INPUT);
    AAudioStream* gone = nullptr;
    ASSERT_EQ(AAudioStreamBuilder_openStream(b, &gone), AAUDIO_OK);
    AAudioStreamBuilder_delete(b);
    ASSERT_EQ(AAudioStream_close(gone), AAUDIO_OK);
    ASSERT_LT(AAudioStream_getSampleRate(gone), 1);

    // mic_adopt_format is called with mic_state.lock held, as around the swap of a reopen.
    pthread_mutex_lock(&relay::mic_state.lock);
    relay::mic_adopt_format(gone);
    pthread_mutex_unlock(&relay::mic_state.lock);
    EXPECT_EQ(relay::mic_state.rate.load(), 48000);
    EXPECT_EQ(relay::mic_state.channels.load(), 2);
    EXPECT_EQ(c->in_ring.load()->rate.load(), 48000);
    // 8820 is 44100 / 5, the size from the time of the attach. The rate field in the ring follows
    // the stream, while the capacity stays, because the client has already mapped memory of that
    // size.
    EXPECT_EQ(c->in_ring_capacity, 8820u);  // the ring keeps its size
}

// ---- capture callback ----

TEST_F(Mic, CaptureConvertsEveryLayoutToStereoFloat) {
    struct Case {
        const char* name;
        aaudio_format_t format;
        int32_t channels;
        std::vector<float> f32;    // input when float
        std::vector<int16_t> i16;  // input when 16-bit
        std::vector<float> want;   // stereo frames in the ring
    };
    // 16-bit samples are divided by 32768, so -32768 becomes exactly -1.0, 16384 becomes 0.5 and
    // 32767 stays just under 1.0. The divisor is a power of two, so the results are exact in float
    // and can be compared with EXPECT_EQ. Float samples pass through unchanged, even beyond 1.0.
    const std::vector<Case> cases = {
        {"float stereo, not clamped", AAUDIO_FORMAT_PCM_FLOAT, 2, {0.25f, -0.5f, 1.5f, -2.0f}, {},
         {0.25f, -0.5f, 1.5f, -2.0f}},
        {"float mono duplicated", AAUDIO_FORMAT_PCM_FLOAT, 1, {0.3f, -0.7f}, {}, {0.3f, 0.3f, -0.7f, -0.7f}},
        {"float 4 channels: first two", AAUDIO_FORMAT_PCM_FLOAT, 4, {0.1f, 0.2f, 0.9f, 0.8f, -0.3f, -0.4f, 0.7f, 0.6f},
         {}, {0.1f, 0.2f, -0.3f, -0.4f}},
        {"i16 stereo", AAUDIO_FORMAT_PCM_I16, 2, {}, {-32768, 32767, 16384, -1},
         {-1.0f, 32767.0f / 32768.0f, 0.5f, -1.0f / 32768.0f}},
        {"i16 mono duplicated", AAUDIO_FORMAT_PCM_I16, 1, {}, {-32768, 32767}, {-1.0f, -1.0f, 32767.0f / 32768.0f, 32767.0f / 32768.0f}},
        {"i16 3 channels: first two", AAUDIO_FORMAT_PCM_I16, 3, {}, {8192, -8192, 32767, 0, 4096, -32768},
         {0.25f, -0.25f, 0.0f, 0.125f}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        fresh_microphone();
        set_input_grants(0, k.channels, k.format);
        relay_client* c = attached_client(1);
        // Attaching alone leaves the stream open but not started, and the engine delivers no
        // callback to a stream that is not running. One counted consumer starts it.
        relay::mic_consumers_adjust(+1, "test");
        ring_header* ring = c->in_ring.load();
        if (k.format == AAUDIO_FORMAT_PCM_I16) {
            pump_capture(k.i16, k.channels);
        } else {
            pump_capture(k.f32, k.channels);
        }
        // The write index counts stereo frames, not samples: the 8 floats of the 4-channel case
        // are 2 frames, stored as 4 floats.
        ASSERT_EQ(ring->write_index.load(), k.want.size() / 2);
        for (uint32_t i = 0; i < k.want.size() / 2; ++i) {
            auto [l, r] = ring_frame(ring, c->in_ring_capacity, i);
            EXPECT_EQ(l, k.want[i * 2]) << "frame " << i;
            EXPECT_EQ(r, k.want[i * 2 + 1]) << "frame " << i;
        }
        relay::mic_consumers_adjust(-1, "test");
    }
}

// The ring is filled up to the limit and the newest frames of the block are lost, so the unread
// audio the client already has is not overwritten.
TEST_F(Mic, CaptureTakesWhatFitsDropsTheRestAndCountsOnce) {
    struct Case {
        uint32_t free;  // room the client left
        uint32_t block;
        uint32_t written;
        uint32_t underruns;
    };
    // The room is counted up to ring_max_fill of the capacity (4096 of 9600
    // frames at 48 kHz), the most the relay keeps queued: 4096 is an empty ring.
    for (const Case& k : {Case{100, 192, 100, 1}, Case{0, 192, 0, 1}, Case{192, 192, 192, 0}, Case{4096, 192, 192, 0}}) {
        SCOPED_TRACE(testing::Message() << "free " << k.free);
        fresh_microphone();
        relay_client* c = attached_client(1);
        relay::mic_consumers_adjust(+1, "test");
        ring_header* ring = c->in_ring.load();
        // The write index is still 0, so the read index set below wraps under zero on purpose.
        // With free = 100 it becomes 100 - 4096 modulo 2^32, and the unsigned difference write -
        // read is 3996 unread frames, which leaves room for 100. Fill must be computed with this
        // wrapping subtraction, not by comparing the two indexes.
        const uint32_t cap = c->in_ring_capacity;
        // The client holds max_fill - free unread frames.
        ring->read_index.store(k.free - relay::ring_max_fill(cap));
        std::vector<float> block(k.block * 2);
        // Left and right have opposite signs and the value grows with the frame, so swapped
        // channels or a shifted copy would show.
        for (uint32_t i = 0; i < k.block; ++i) {
            block[i * 2] = 0.001f * static_cast<float>(i + 1);
            block[i * 2 + 1] = -0.001f * static_cast<float>(i + 1);
        }
        const uint32_t wake = ring->wake_seq.load();
        pump_capture(block, 2);

        EXPECT_EQ(ring->write_index.load(), k.written);
        // Counted per callback that loses something, not per lost frame: with free = 100 the block
        // of 192 loses 92 frames and the count is 1.
        EXPECT_EQ(ring->underruns.load(), k.underruns);
        // The client is woken once even when nothing fitted, as in the case with free = 0.
        EXPECT_EQ(ring->wake_seq.load(), wake + 1);
        EXPECT_EQ(ring->callbacks.load(), relay::mic_state.callbacks.load());
        EXPECT_EQ(ring->callbacks.load(), 1u);
        for (uint32_t i = 0; i < k.written; ++i) {
            auto [l, r] = ring_frame(ring, cap, i);
            ASSERT_EQ(l, block[i * 2]) << "frame " << i;
            ASSERT_EQ(r, block[i * 2 + 1]) << "frame " << i;
        }
        // The unread frames (slots after the written ones) are untouched.
        if (k.written < k.block) {
            // The ring's memory starts zeroed and no sample in the block is 0, so a zero here
            // proves that the copy stopped at the limit. With 100 frames written, this is slot
            // 100.
            EXPECT_EQ(ring_frame(ring, cap, k.written).first, 0.0f);
        }
        relay::mic_consumers_adjust(-1, "test");
    }
}

// Delivery depends on holding a ring and not closing, not on who is counted. The one consumer here
// merely keeps the shared stream running for the others.
TEST_F(Mic, CaptureReachesEveryRingHolderButNotClosingClients) {
    relay_client* listening = attached_client(1);  // never switched the mic on: still receives
    relay_client* leaving = attached_client(2);
    relay_client* no_ring = mic_client(3);  // still in its handshake
    leaving->closing.store(1);
    relay::mic_consumers_adjust(+1, "test");

    const uint32_t wake_leaving = leaving->in_ring.load()->wake_seq.load();
    pump_capture(std::vector<float>(2 * 192, 0.5f), 2);
    pump_capture(std::vector<float>(2 * 192, 0.25f), 2);

    // Two blocks of 192 frames.
    EXPECT_EQ(listening->in_ring.load()->write_index.load(), 384u);
    EXPECT_EQ(listening->in_ring.load()->callbacks.load(), 2u);
    EXPECT_EQ(leaving->in_ring.load()->write_index.load(), 0u);
    EXPECT_EQ(leaving->in_ring.load()->wake_seq.load(), wake_leaving);
    EXPECT_EQ(no_ring->in_ring.load(), nullptr);
    leaving->closing.store(0);
}

TEST_F(Mic, ZeroFrameCallbackReadsNoSampleButWakesEveryRing) {
    relay_client* a = attached_client(1);
    relay_client* b = attached_client(2);
    relay::mic_consumers_adjust(+1, "test");
    const uint32_t wake_a = a->in_ring.load()->wake_seq.load();
    const uint32_t wake_b = b->in_ring.load()->wake_seq.load();
    // No buffer at all: a read of a sample would fault.
    EXPECT_EQ(relay::capture_callback(capture_stream(), nullptr, nullptr, 0), AAUDIO_CALLBACK_RESULT_CONTINUE);
    // An empty callback still counts as a callback and moves wake_seq, but it writes no frame and
    // is not an underrun.
    for (auto [c, wake] : {std::pair{a, wake_a}, std::pair{b, wake_b}}) {
        ring_header* ring = c->in_ring.load();
        EXPECT_EQ(ring->wake_seq.load(), wake + 1);
        EXPECT_EQ(ring->write_index.load(), 0u);
        EXPECT_EQ(ring->underruns.load(), 0u);
        EXPECT_EQ(ring->callbacks.load(), 1u);
    }
}

// ---- consumers ----

TEST_F(Mic, TwoConsumersOneStartNamingTheFirstAndAStopOnlyAfterBoth) {
    attached_client(1);
    // The count goes from 0 to 1 and the stream is asked to start. The second +1 finds it running
    // and asks for nothing, so the log names alice alone.
    relay::mic_consumers_adjust(+1, "alice");
    relay::mic_consumers_adjust(+1, "bob");
    auto s = info_of(capture_id());
    EXPECT_EQ(s.state, StreamState::started);
    EXPECT_EQ(s.start_requests, 1u);
    EXPECT_EQ(consumers(), 2);
    EXPECT_EQ(log_count("mic start ("), 1u);
    EXPECT_TRUE(LogCapture::contains("mic start (alice wants it, 1 consumer(s))"));

    // One consumer remains, so no stop is requested; the stop below belongs to whoever brings the
    // count to zero.
    relay::mic_consumers_adjust(-1, "alice");
    EXPECT_EQ(info_of(capture_id()).stop_requests, 0u);
    relay::mic_consumers_adjust(-1, "bob");
    s = info_of(capture_id());
    EXPECT_EQ(s.state, StreamState::stopped);  // stopped, not closed
    EXPECT_EQ(s.stop_requests, 1u);
    EXPECT_EQ(consumers(), 0);
    EXPECT_EQ(running(), 0);
    EXPECT_TRUE(LogCapture::contains("mic stop (bob was the last consumer)"));
    EXPECT_EQ(log_count("mic stop ("), 1u);
}

// The count does not go below zero. A stray off that made it -1 would swallow the next on, and the
// microphone would stay silent for a client that wants it.
TEST_F(Mic, OffAtZeroStaysZeroAndStopsAStreamStillRunning) {
    attached_client(1);
    relay::mic_consumers_adjust(-1, "nobody");  // nothing running: nothing asked
    EXPECT_EQ(consumers(), 0);
    EXPECT_EQ(info_of(capture_id()).stop_requests, 0u);

    relay::mic_consumers_adjust(+1, "x");
    // The relay regards the stream as running with no consumer left.
    pthread_mutex_lock(&relay::mic_state.lock);
    // Forces a state in which running is 1 and the count is 0. The next off changes no count, yet
    // it must still stop the stream: the decision rests on the count and on running, not on a step
    // from 1 to 0.
    relay::mic_state.consumers = 0;
    pthread_mutex_unlock(&relay::mic_state.lock);
    relay::mic_consumers_adjust(-1, "y");
    EXPECT_EQ(consumers(), 0);
    EXPECT_EQ(running(), 0);
    EXPECT_EQ(info_of(capture_id()).state, StreamState::stopped);
    EXPECT_TRUE(LogCapture::contains("mic stop (y was the last consumer)"));
}

// Opening the stream does not look at the count. The consumer counted earlier stays counted, which
// is why the later start reports 2, but nothing starts the stream until mic_consumers_adjust runs
// again.
TEST_F(Mic, ConsumerCountedBeforeAnyStreamStartsItOnlyAtTheNextChange) {
    relay::mic_consumers_adjust(+1, "mic-fifo");
    EXPECT_EQ(consumers(), 1);
    attached_client(1);
    EXPECT_EQ(info_of(capture_id()).state, StreamState::open);
    EXPECT_EQ(running(), 0);

    relay::mic_consumers_adjust(+1, "late");
    EXPECT_EQ(info_of(capture_id()).state, StreamState::started);
    EXPECT_TRUE(LogCapture::contains("mic start (late wants it, 2 consumer(s))"));
}

// A start is tried when there are consumers and running is 0, not just on the step from 0 to 1.
// That is what lets the second +1, from 1 to 2, make up for the failed start.
TEST_F(Mic, FailedStartKeepsTheConsumerAndTheNextChangeTriesAgain) {
    attached_client(1);
    aaudio_host::fail_start(1, AAUDIO_ERROR_INTERNAL);
    relay::mic_consumers_adjust(+1, "first");
    EXPECT_TRUE(LogCapture::contains("mic requestStart failed (first)"));
    EXPECT_EQ(consumers(), 1);
    EXPECT_EQ(running(), 0);
    EXPECT_FALSE(LogCapture::contains("mic start ("));

    relay::mic_consumers_adjust(+1, "second");
    EXPECT_EQ(info_of(capture_id()).state, StreamState::started);
    EXPECT_EQ(running(), 1);
    EXPECT_TRUE(LogCapture::contains("mic start (second wants it, 2 consumer(s))"));
}

// ---- handshake and control messages, through a socket ----

// A connection served by a real client_worker thread.
class ServedClient {
public:
    // Waits for the worker to finish, so no client thread is left running when the test's fixture
    // is torn down. After an explicit disconnect this does nothing.
    ~ServedClient() { disconnect(); }

    bool connect(const relay::hello_msg& h) {
        // The id is how sync and disconnect find this connection's log lines. Two connections in
        // one test need different ids, or the first one's lines would satisfy the wait for the
        // second.
        id_ = h.id;
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return false;
        // sv[0] goes to the relay's client and is not touched here again; sv[1] is the test's end.
        // The client is listed before its worker starts.
        relay_client* c = relay::relay_client_new(sv[0]);
        relay::client_list_push(c);
        pthread_t t;
        if (pthread_create(&t, nullptr, relay::client_worker, c) != 0) return false;
        // Nobody can join the thread after this, so disconnect waits for its "gone" line instead.
        pthread_detach(t);
        fd_ = sv[1];
        if (send(fd_, &h, sizeof h, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof h)) return false;

        // The ack carries the ring descriptors along with its bytes. They belong to this object,
        // and disconnect closes them.
        return test_support::recv_with_fds(fd_, &ack, sizeof ack, &fds, std::chrono::seconds(20)) ==
               static_cast<ssize_t>(sizeof ack);
    }
    void control(uint32_t type) {
        relay::control_msg m{type, 0};
        ASSERT_EQ(send(fd_, &m, sizeof m, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof m));
    }
    // Control messages are handled in order: once an unknown type has been
    // logged (verbose mode), everything sent before it has been handled.
    void sync() {
        // Static, so that each call sends a type not used before, starting at 1001. A repeated
        // type would find the log line of an earlier sync and return too soon.
        static uint32_t marker = 1000;
        const uint32_t type = ++marker;
        control(type);
        const std::string line = "[" + std::to_string(id_) + "] unknown msg " + std::to_string(type);
        ASSERT_TRUE(MicTest_wait([&] { return LogCapture::contains(line); })) << line;
    }
    void disconnect() {
        if (fd_ < 0) return;
        // Closing the test's end is what makes the worker leave. Setting fd_ to -1 makes a second
        // call harmless, such as the destructor's after an explicit disconnect.
        close(fd_);
        fd_ = -1;
        for (int fd : fds) close(fd);
        fds.clear();
        const std::string gone = "[" + std::to_string(id_) + "] gone (";
        EXPECT_TRUE(MicTest_wait([&] { return LogCapture::contains(gone); })) << gone;
    }

    relay::ack_msg ack{};
    std::vector<int> fds;

private:
    static bool MicTest_wait(const std::function<bool()>& pred) {
        // 10000 sleeps of 2 ms: gives up after about 20 seconds.
        for (int i = 0; i < 10000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    int fd_ = -1;
    int id_ = 0;
};

relay::hello_msg mic_hello(int id, uint32_t flags) {
    auto h = default_hello();
    h.id = id;
    h.flags = flags;
    std::snprintf(h.name, sizeof h.name, "served%d", id);
    return h;
}

// A client counts at most once however often it repeats a switch. Without that, two ONs would need
// two OFFs, and a client that left would keep the microphone running.
TEST_F(Mic, HandshakeGivesTheInRingAndMicOnCountsOnceUntilOffOrTeardown) {
    relay::verbose_log.store(true);
    ServedClient a;
    ASSERT_TRUE(a.connect(mic_hello(41, relay::HELLO_FLAG_MIC)));
    EXPECT_EQ(a.ack.status, 0);
    EXPECT_EQ(a.ack.mic_status, 0);
    EXPECT_EQ(a.ack.in_capacity, 9600u);
    EXPECT_EQ(a.ack.in_rate, 48000);
    // The out ring's descriptor comes first and the in ring's second, which is why the size is
    // read from fds[1].
    ASSERT_EQ(a.fds.size(), 2u);
    EXPECT_EQ(lseek(a.fds[1], 0, SEEK_END), 76 + 8 * 9600);

    a.control(relay::CTL_MIC_ON);
    a.control(relay::CTL_MIC_ON);
    a.sync();
    EXPECT_TRUE(LogCapture::contains("[41] serving: out ring 12000 frames, in ring 9600 frames @ 48000"));
    EXPECT_EQ(consumers(), 1);
    EXPECT_EQ(log_count("mic start (served41 wants it, 1 consumer(s))"), 1u);

    a.control(relay::CTL_MIC_OFF);
    a.control(relay::CTL_MIC_OFF);
    a.sync();
    EXPECT_EQ(consumers(), 0);
    EXPECT_EQ(log_count("mic stop (served41 was the last consumer)"), 1u);

    a.control(relay::CTL_MIC_ON);
    a.sync();
    EXPECT_EQ(consumers(), 1);
    // The client leaves while switched on. disconnect returns once the worker has logged its end,
    // so the count read next is already settled.
    a.disconnect();  // teardown counts it out
    EXPECT_EQ(consumers(), 0);
    // The log was not cleared: one stop came from the OFF, the other from the teardown.
    EXPECT_EQ(log_count("mic stop (served41 was the last consumer)"), 2u);
    EXPECT_EQ(info_of(capture_id()).state, StreamState::stopped);
}

TEST_F(Mic, UnavailableMicGivesMicStatusOneAndMicOnIsIgnored) {
    relay::verbose_log.store(true);
    // Input opens fail (no channel can be granted); output opens do not.
    set_input_grants(0, -1, 0);
    ServedClient a;
    ASSERT_TRUE(a.connect(mic_hello(42, relay::HELLO_FLAG_MIC)));
    // A missing microphone does not fail the handshake. The client is served for playback, with
    // mic_status 1 and the out ring's descriptor alone.
    EXPECT_EQ(a.ack.status, 0);
    EXPECT_EQ(a.ack.mic_status, 1);
    EXPECT_EQ(a.ack.in_capacity, 0u);
    EXPECT_EQ(a.ack.in_rate, 0);
    EXPECT_EQ(a.fds.size(), 1u);
    EXPECT_TRUE(LogCapture::contains("[42] mic open failed: -898 - mic unavailable"));
    a.control(relay::CTL_MIC_ON);
    a.sync();
    EXPECT_EQ(consumers(), 0);

    // A client that never asked for the microphone cannot count either.
    aaudio_host::clear_grant_overrides();
    ServedClient b;
    ASSERT_TRUE(b.connect(mic_hello(43, 0)));
    // mic_status is 0 here too, although there is no in ring: 0 means that nothing failed, not
    // that a microphone was given. The descriptor count tells the two apart.
    EXPECT_EQ(b.ack.mic_status, 0);
    EXPECT_EQ(b.fds.size(), 1u);
    b.control(relay::CTL_MIC_ON);
    b.sync();
    EXPECT_EQ(consumers(), 0);
}

// ---- reopen ----

TEST_F(Mic, QualifyingErrorsReplaceTheStreamWhichKeepsRunningAndTheRingsFollowItsRate) {
    relay_client* c = attached_client(1);
    relay::mic_consumers_adjust(+1, "test");
    ring_header* ring = c->in_ring.load();
    int32_t rate = 48000;
    for (aaudio_result_t code : {AAUDIO_ERROR_DISCONNECTED, AAUDIO_ERROR_INVALID_STATE, AAUDIO_ERROR_INVALID_HANDLE,
                                 AAUDIO_ERROR_TIMEOUT}) {
        SCOPED_TRACE(code);
        LogCapture::clear();
        // Alternates 44100, 48000, 44100, 48000, so every replacement brings a rate different from
        // the one before and the ring's rate field has to follow.
        rate = rate == 48000 ? 44100 : 48000;
        set_input_grants(rate, 0, 0);
        AAudioStream* old = capture_stream();
        ASSERT_TRUE(aaudio_host::raise_error(id_of(old), code));
        wait_reopen_idle();

        AAudioStream* now = capture_stream();
        ASSERT_NE(now, old);
        EXPECT_EQ(info_of(id_of(old)).state, StreamState::closed);
        EXPECT_EQ(info_of(id_of(now)).state, StreamState::started);
        EXPECT_EQ(running(), 1);
        EXPECT_EQ(log_count("mic reopen: capture stream error"), 1u);
        EXPECT_EQ(ring->rate.load(), rate);
        EXPECT_EQ(c->in_ring_capacity, 9600u);

        // A late data callback of the replaced stream is ignored.
        const uint32_t w = ring->write_index.load();
        // The callback is called directly because pump_capture goes to the current stream. Nobody
        // reads the ring during the test; the four rounds add 4 * 64 = 256 frames, far below the
        // limit of 4096, so no block is cut short.
        std::vector<float> block(2 * 64, 0.5f);
        relay::capture_callback(old, nullptr, block.data(), 64);
        EXPECT_EQ(ring->write_index.load(), w);
        pump_capture(block, 2);
        EXPECT_EQ(ring->write_index.load(), w + 64);
    }
    EXPECT_EQ(aaudio_host::stats().misuse, 0u);
}

// Two separate filters: the error code must be one that calls for a reopen, and the stream must
// still be the current one. Without the second, a late error of a closed stream would replace its
// healthy successor.
TEST_F(Mic, UnlistedErrorsAndErrorsOfAReplacedStreamAreIgnored) {
    attached_client(1);
    AAudioStream* first = capture_stream();
    ASSERT_TRUE(aaudio_host::raise_error(id_of(first), AAUDIO_ERROR_ILLEGAL_ARGUMENT));
    wait_reopen_idle();
    EXPECT_EQ(capture_stream(), first);
    EXPECT_FALSE(LogCapture::contains("mic reopen"));

    ASSERT_TRUE(aaudio_host::raise_error(id_of(first), AAUDIO_ERROR_DISCONNECTED));
    wait_reopen_idle();
    AAudioStream* second = capture_stream();
    ASSERT_NE(second, first);
    relay::capture_error_callback(first, nullptr, AAUDIO_ERROR_DISCONNECTED);
    wait_reopen_idle();
    EXPECT_EQ(capture_stream(), second);
    // The list includes closed streams, so 2 means one replacement in the whole test.
    EXPECT_EQ(input_streams().size(), 2u);
}

TEST_F(Mic, StreamWithoutConsumersIsReplacedStopped) {
    attached_client(1);
    AAudioStream* old = capture_stream();
    ASSERT_TRUE(aaudio_host::raise_error(id_of(old), AAUDIO_ERROR_DISCONNECTED));
    wait_reopen_idle();
    ASSERT_NE(capture_stream(), old);
    auto s = info_of(capture_id());
    EXPECT_EQ(s.state, StreamState::open);
    EXPECT_EQ(s.start_requests, 0u);
    // The replacement is opened with the perf mode of the first client's request, which the relay
    // has to carry over since no client is attaching now.
    EXPECT_EQ(s.req_perf, info_of(id_of(old)).req_perf);
    EXPECT_EQ(running(), 0);
}

// Regression test of "a disconnected stream whose replacement fails once
// stays silent forever", on the microphone's side.
TEST_F(Mic, FailedReopenOfAGoneStreamIsRetriedAndFailedStartLeavesItStopped) {
    attached_client(1);
    relay::mic_consumers_adjust(+1, "test");
    AAudioStream* old = capture_stream();

    for (int failed : {1, 3}) {
        SCOPED_TRACE(failed);
        LogCapture::clear();
        // The counter runs on from one pass to the next, so it is compared with its value before
        // the burst.
        const uint32_t failures = relay::mic_state.reopen_failures.load();
        AAudioStream* gone = capture_stream();
        aaudio_host::fail_open(failed, AAUDIO_ERROR_UNAVAILABLE);
        ASSERT_TRUE(aaudio_host::raise_error(id_of(gone), AAUDIO_ERROR_DISCONNECTED));
        wait_reopen_idle();
        EXPECT_EQ(log_count("mic reopen failed (-889), attempt 1; retrying in 20 ms"), 1u);
        EXPECT_EQ(log_count("retrying"), 1u) << "one line per burst";
        // Failed attempts plus the one that worked: 2 for one failure, 4 for three.
        EXPECT_EQ(log_count("mic reopened after " + std::to_string(failed + 1) + " attempts"), 1u);
        EXPECT_FALSE(LogCapture::contains("keeping old stream"));
        EXPECT_EQ(relay::mic_state.reopen_failures.load(), failures + static_cast<uint32_t>(failed));
        ASSERT_NE(capture_stream(), gone);
        EXPECT_EQ(info_of(id_of(gone)).state, StreamState::closed);
        EXPECT_EQ(info_of(capture_id()).state, StreamState::started);
        EXPECT_EQ(running(), 1);
    }
    old = capture_stream();

    // Now the open works and the start fails. This is not retried: the new stream replaces the old
    // one but stays unstarted, with the consumer still counted and running 0.
    aaudio_host::fail_start(1, AAUDIO_ERROR_INTERNAL);
    ASSERT_TRUE(aaudio_host::raise_error(id_of(old), AAUDIO_ERROR_DISCONNECTED));
    wait_reopen_idle();
    EXPECT_TRUE(LogCapture::contains("mic reopen: requestStart failed"));
    ASSERT_NE(capture_stream(), old);
    EXPECT_EQ(info_of(id_of(old)).state, StreamState::closed);
    EXPECT_EQ(info_of(capture_id()).state, StreamState::open);
    EXPECT_EQ(running(), 0);
    EXPECT_EQ(consumers(), 1);

    relay::mic_consumers_adjust(+1, "next");  // finds running 0: starts
    EXPECT_EQ(info_of(capture_id()).state, StreamState::started);
}

// The extra attempt a second error bought finds the fresh stream playing:
// when it fails, that stream is kept and not retried.
TEST_F(Mic, FailedAttemptForAStreamThatStillPlaysKeepsIt) {
    attached_client(1);
    relay::mic_consumers_adjust(+1, "test");
    AAudioStream* first = capture_stream();

    pthread_mutex_lock(&relay::mic_state.lock);  // hold the worker after its open, before the swap
    ASSERT_TRUE(aaudio_host::raise_error(id_of(first), AAUDIO_ERROR_DISCONNECTED));
    // The results are kept and asserted after the unlock. An ASSERT returns from the test at once;
    // with the lock still held, the worker could not finish and TearDown would wait for it.
    const bool opened = wait_for([] { return input_streams().size() == 2; });
    const bool raised = opened && aaudio_host::raise_error(id_of(first), AAUDIO_ERROR_TIMEOUT);
    // Set after the first replacement has been opened, so the failure hits the extra attempt and
    // not the one already under way.
    aaudio_host::fail_open(1, AAUDIO_ERROR_NO_SERVICE);
    pthread_mutex_unlock(&relay::mic_state.lock);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(raised);
    wait_reopen_idle();

    auto in = input_streams();
    // The original and its first replacement; the failed attempt added no stream.
    ASSERT_EQ(in.size(), 2u);
    EXPECT_EQ(capture_stream(), in[1].handle);
    EXPECT_EQ(in[1].state, StreamState::started);
    EXPECT_EQ(log_count("mic reopen failed; keeping old stream"), 1u);
    EXPECT_FALSE(LogCapture::contains("retrying"));
    EXPECT_EQ(relay::mic_state.reopen_failures.load(), 1u);
}

// The worker of a capture stream that stays gone retries for as long as it
// takes; the owner's cancel (here the test's reset) ends a pause at once.
TEST_F(Mic, RetryingWorkerEndsAtOnceWhenCancelled) {
    attached_client(1);
    relay::mic_consumers_adjust(+1, "test");
    aaudio_host::fail_open(1000000, AAUDIO_ERROR_UNAVAILABLE);
    ASSERT_TRUE(aaudio_host::raise_error(capture_id(), AAUDIO_ERROR_DISCONNECTED));
    // The pause starts at 20 ms and doubles, so after the seventh failure it is 20 * 2^6 = 1280
    // ms. Getting there takes 20 + 40 + ... + 640 = 1260 ms of pauses.
    ASSERT_TRUE(wait_for([] { return relay::mic_state.reopen_failures.load() >= 7; }));  // pausing 1280 ms now
    EXPECT_EQ(relay::mic_state.reopen.busy.load(), 1);
    EXPECT_EQ(log_count("retrying"), 1u);

    const auto began = std::chrono::steady_clock::now();
    relay::reopen_cancel(&relay::mic_state.reopen);
    wait_reopen_idle();
    // Well under the 1280 ms pause, so passing means the cancel cut the pause short rather than
    // the worker sleeping it out.
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
}

TEST_F(Mic, SecondErrorDuringAReopenGivesOneMoreAttempt) {
    attached_client(1);
    relay::mic_consumers_adjust(+1, "test");
    AAudioStream* first = capture_stream();

    // Hold the worker after its open, before the swap.
    pthread_mutex_lock(&relay::mic_state.lock);
    ASSERT_TRUE(aaudio_host::raise_error(id_of(first), AAUDIO_ERROR_DISCONNECTED));
    const bool opened = wait_for([] { return input_streams().size() == 2; });
    // The swap has not happened, so first is still the current stream and its second error counts
    // instead of being ignored as late.
    const bool raised = opened && aaudio_host::raise_error(id_of(first), AAUDIO_ERROR_TIMEOUT);
    pthread_mutex_unlock(&relay::mic_state.lock);
    ASSERT_TRUE(opened);
    ASSERT_TRUE(raised);
    wait_reopen_idle();

    auto in = input_streams();
    // The original, the replacement that was being opened, and the one from the extra attempt.
    // Both errors share a single worker run, hence the single "mic reopen: " line.
    ASSERT_EQ(in.size(), 3u);
    EXPECT_EQ(capture_stream(), in[2].handle);
    EXPECT_EQ(in[0].state, StreamState::closed);
    EXPECT_EQ(in[1].state, StreamState::closed);
    EXPECT_EQ(in[2].state, StreamState::started);
    EXPECT_EQ(LogCapture::matching("mic reopen: ").size(), 1u);
    EXPECT_EQ(aaudio_host::stats().misuse, 0u);
}


// Holds the reopen worker right after its open (at its "mic open:" line, before
// the swap), so that the test can change the count meanwhile. Its state is
// static: the worker may still be on its way out of the hook when a gate ends.
class WorkerGate {
public:
    // Takes over the log hook, so lines logged while a gate lives do not reach LogCapture. The
    // constructing thread is remembered because its own opens must not block. The state is shared
    // by all gates, so two must not live at once.
    WorkerGate() {
        std::lock_guard<std::mutex> g(mu_);
        main_ = std::this_thread::get_id();
        held_ = false;
        open_ = false;
        relay::relay_log_set_hook(on_line);
    }
    ~WorkerGate() {
        std::unique_lock<std::mutex> lk(mu_);
        open_ = true;
        cv_.notify_all();
        // The wait gives up the mutex, which lets a held worker leave the hook. LogCapture is put
        // back after that.
        cv_.wait(lk, [] { return inside_ == 0; });
        LogCapture::install();
    }
    bool wait_held() {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, std::chrono::seconds(20), [] { return held_; });
    }

private:
    static void on_line(const char* line) {
        std::unique_lock<std::mutex> lk(mu_);
        // Lets other lines pass, the test thread's own opens as well, and everything once the gate
        // is open. 9 is the length of "mic open:".
        if (std::strncmp(line, "mic open:", 9) != 0 || std::this_thread::get_id() == main_ || open_) return;
        ++inside_;
        held_ = true;
        cv_.notify_all();
        cv_.wait(lk, [] { return open_; });
        --inside_;
        cv_.notify_all();
    }
    static inline std::mutex mu_;
    static inline std::condition_variable cv_;
    static inline std::thread::id main_;
    static inline bool held_ = false;
    static inline bool open_ = false;
    static inline int inside_ = 0;
};

// The worker must use the count at the moment of the swap, not the one from when the error came: 1
// - 1 leaves the new stream stopped, 0 + 1 and 1 + 1 start it.
TEST_F(Mic, CountChangedDuringAReopenDecidesWhetherTheNewStreamRuns) {
    struct Case {
        int32_t before;  // consumers when the error comes
        int32_t delta;   // change while the worker opens
    };
    for (const Case& k : {Case{1, -1}, Case{0, +1}, Case{1, +1}}) {
        SCOPED_TRACE(testing::Message() << k.before << (k.delta > 0 ? " +1" : " -1"));
        fresh_microphone();
        attached_client(1);
        if (k.before) relay::mic_consumers_adjust(+1, "before");
        AAudioStream* old = capture_stream();
        {
            // The gate has to end before wait_reopen_idle below, since the held worker goes on
            // when the destructor opens it. The inner scope also covers a failed ASSERT, which
            // returns through that destructor.
            WorkerGate gate;
            ASSERT_TRUE(aaudio_host::raise_error(id_of(old), AAUDIO_ERROR_DISCONNECTED));
            ASSERT_TRUE(gate.wait_held());
            relay::mic_consumers_adjust(k.delta, "during");  // acts on the old stream
        }
        wait_reopen_idle();
        const int32_t now = k.before + k.delta;
        ASSERT_NE(capture_stream(), old);
        EXPECT_EQ(consumers(), now);
        EXPECT_EQ(running(), now >= 1 ? 1 : 0);
        EXPECT_EQ(info_of(capture_id()).state == StreamState::started, now >= 1);
        EXPECT_EQ(info_of(id_of(old)).state, StreamState::closed);
        EXPECT_EQ(aaudio_host::stats().misuse, 0u);
    }
}

}  // namespace
