// SPDX-License-Identifier: MIT
// velmora-play as a program: its arguments, its errors and exit codes, and
// what reaches a (fake) relay from a tone, a file, raw input and a stop signal.
#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "fake_relay.h"
#include "test_ring.h"
#include "tool_process.h"

using namespace wire_bytes;

namespace {

// Runs the velmora-play program as a child process and judges it by its exit code, its output and
// what arrives in a ring. Tests of arguments and unreadable sources need no relay. The others
// start a FakeDevice, whose session thread answers the hello and then empties the ring in bursts
// until the program closes the connection. The device's plain members belong to that thread, so
// tests join the relay before reading them; only frames_played may be watched while it runs.
const std::string kPlay = VELMORA_PLAY_PATH;

// A relay stand-in that plays like a device: it takes a burst every
// millisecond (faster than real time) and keeps what it took. It notes the
// largest fill it found before and after raising the ring target to
// raise_target_to (when set) as the relay does after underruns, which it does
// once the client's first frames arrived.
class FakeDevice {
public:
    // Published before any client can map the ring: a target of 384 frames, a device buffer of 576
    // and bursts of 192.
    FakeDevice() { out.set_serving(384, 576, 192); }
    // The session uses the members below; it must end before they go.
    ~FakeDevice() { relay.join(); }

    void start(AckFields ack = AckFields{}) {
        // The ack is captured by value because the parameter is gone by the time the thread uses
        // it.
        relay.serve([this, ack](int sock) {
            hello = read_hello(sock);
            if (hello.empty()) return;
            auto bytes = ack_bytes(ack);
            // A refusal carries no descriptor, and the session then ends without playing anything.
            send_with_fds(sock, bytes.data(), bytes.size(), ack.status == 0 ? std::vector<int>{out.fd()} : std::vector<int>{});
            if (ack.status != 0) return;
            // Ends the session even if the program never closes its end, so that a join cannot
            // wait forever.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < deadline) {
                pollfd p{sock, POLLIN, 0};
                // A timeout of 0 only looks for input, leaving the pace of the loop to the sleep
                // at its end.
                if (poll(&p, 1, 0) > 0) {
                    char b[64];
                    // Control messages are read and thrown away; a result of 0 or less means the
                    // connection is over.
                    if (read(sock, b, sizeof b) <= 0) break; // the client closed
                }
                // The unsigned difference stays right when the indices wrap: a write index of 5
                // and a read index of 4294967291 give 10. It is taken before the burst is
                // consumed, so it catches the ring at its fullest in this round.
                uint32_t fill = out.u32(ring::write_index).load() - out.u32(ring::read_index).load();
                // Chosen before the target is raised below, so the fill that triggers the raise
                // still counts as one from before it.
                uint32_t &largest = raised ? max_fill_after_raise : max_fill;
                largest = std::max(largest, fill);
                // Waiting for the first frames lets the client fill up to the original target
                // once, which gives max_fill a meaningful value.
                if (fill > 0 && raise_target_to > 0 && !raised) {
                    out.i32(ring::target_fill).store(raise_target_to, std::memory_order_release);
                    raised = true;
                }
                out.consume(192, &played);
                // The vector may move its storage as it grows, so the test thread follows this
                // atomic count instead of looking at played.
                frames_played.store(static_cast<uint32_t>(played.size() / 2));
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // Measured after the client has closed; 0 means that it waited until its last frame
            // was taken.
            left_in_ring = out.u32(ring::write_index).load() - out.u32(ring::read_index).load();
        });
    }

    std::string socket() const { return relay.socket_path(); }

    // Declared first and so destroyed last: the join in its own destructor would come after the
    // members below are gone, hence the explicit one in ~FakeDevice.
    FakeRelay relay;
    TestRing out{12000, 48000};
    std::vector<unsigned char> hello;
    std::vector<float> played; // interleaved, valid after relay.join()
    std::atomic<uint32_t> frames_played{0};
    uint32_t left_in_ring = 0;
    int32_t raise_target_to = 0;       // set before start()
    bool raised = false;
    uint32_t max_fill = 0;             // valid after relay.join()
    uint32_t max_fill_after_raise = 0; // valid after relay.join()
};

class TempFiles {
public:
    TempFiles() {
        char tmpl[] = "/tmp/velmora-play-test.XXXXXX";
        dir_ = mkdtemp(tmpl) ? tmpl : "/tmp";
    }
    ~TempFiles() { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string path(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// A 16-bit WAV of a sine on every channel.
void write_wav(const std::string &path, int rate, int channels, double seconds, double freq, double level) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(path.c_str(), SFM_WRITE, &info);
    // A failed ASSERT returns from this helper only, which therefore has to return void; the
    // calling test carries on.
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // Half a second at 44100 gives 22050 frames. Samples are interleaved, so channel c of frame i
    // lies at i * channels + c.
    const int frames = static_cast<int>(seconds * rate);
    std::vector<float> buf(static_cast<std::size_t>(frames) * channels);
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            buf[static_cast<std::size_t>(i) * channels + c] =
                static_cast<float>(level * std::sin(2 * M_PI * freq * i / rate));
    sf_writef_float(f, buf.data(), frames);
    sf_close(f);
}

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// One command line that has to fail. In the table below, exit code 2 stands for bad arguments, 3
// for a file that cannot be played or written and 4 for a relay that is not running; a refused
// hello gives 5 in a test of its own.
struct ArgCase {
    const char *label;
    std::vector<std::string> args;
    int exit_code;
    const char *stderr_part;
};

class PlayArguments : public ::testing::TestWithParam<ArgCase> {};

TEST_P(PlayArguments, ExitCodeAndMessage) {
    const ArgCase &c = GetParam();
    // The first entry is the program itself, followed by the arguments of the case.
    std::vector<std::string> argv{kPlay};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ToolResult r = run_tool(argv);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    EXPECT_TRUE(contains(r.err, c.stderr_part)) << r.err;
}

// No case starts a relay, so the errors with codes 2 and 3 have to be found without one. The
// frequency limit is half of 48000, and 24000 itself is already refused. A level can be a plain
// factor or carry a dB suffix; both 1.5 and 3dB would be louder than full scale.
INSTANTIATE_TEST_SUITE_P(
    Errors, PlayArguments,
    ::testing::Values(
        ArgCase{"nothing", {}, 2, "nothing to play"},
        ArgCase{"bad_number", {"--tone", "--ms", "12x"}, 2, "--ms: not a valid number: '12x'"},
        ArgCase{"number_out_of_range", {"--tone", "--stall-ms", "-1"}, 2, "--stall-ms: not a valid number"},
        ArgCase{"missing_value", {"--tone", "--socket"}, 2, "--socket needs a value"},
        ArgCase{"unknown_option", {"--tone", "--loud"}, 2, "unknown option '--loud'"},
        ArgCase{"latency_unknown", {"--tone", "--latency", "fast"}, 2, "--latency: must be low or safe, not 'fast'"},
        ArgCase{"level_above_one", {"--tone", "--level", "1.5"}, 2, "--level"},
        ArgCase{"level_positive_db", {"--tone", "--level", "3dB"}, 2, "--level"},
        ArgCase{"freq_above_nyquist", {"--tone", "--freq", "24000"}, 2, "--freq"},
        ArgCase{"seconds_zero", {"--tone", "--seconds", "0"}, 2, "--seconds"},
        ArgCase{"two_sources", {"--tone", "a.wav"}, 2, "more than one source"},
        ArgCase{"settings_too_long", {"--tone", "--settings", std::string(256, 's')}, 2, "--settings"},
        ArgCase{"missing_file", {"/nonexistent/velmora/x.flac"}, 3, "cannot play /nonexistent/velmora/x.flac"},
        ArgCase{"not_audio", {"/etc/hostname"}, 3, "cannot play /etc/hostname"},
        ArgCase{"csv_unwritable", {"--tone", "--stats-csv", "/nonexistent/dir/s.csv"}, 3,
                "cannot write /nonexistent/dir/s.csv"},
        ArgCase{"relay_not_running", {"--tone", "--socket", "/nonexistent/velmora-relay"}, 4, "relay not running"},
        // A path that cannot be a socket's is a bad argument: no relay would help.
        ArgCase{"socket_path_too_long", {"--tone", "--socket", "/tmp/" + std::string(103, 'x')}, 2,
                "socket path too long"}),
    [](const ::testing::TestParamInfo<ArgCase> &info) { return std::string(info.param.label); });

TEST(PlayTool, HelpTellsChannelsPolicyAndExitCodes) {
    ToolResult r = run_tool({kPlay, "--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_TRUE(contains(r.out, "more than two")) << r.out;
    EXPECT_TRUE(contains(r.out, "Exit codes")) << r.out;
}

TEST(PlayTool, MoreThanTwoChannelsIsRefused) {
    TempFiles t;
    write_wav(t.path("six.wav"), 48000, 6, 0.1, 440, 0.5);
    // The socket does not exist either, so exit code 3 instead of 4 shows that the channel count
    // is judged before the relay is missed.
    ToolResult r = run_tool({kPlay, "--socket", "/nonexistent/never", t.path("six.wav")});
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_TRUE(contains(r.err, "has 6 channels")) << r.err;
}

TEST(PlayTool, RefusedHelloPrintsTheStatus) {
    FakeDevice dev;
    AckFields refused{};
    refused.status = -889;
    // Cleared because the AckFields defaults describe a connection that is being served.
    refused.sample_rate = refused.frames_per_burst = refused.buffer_frames = 0;
    refused.out_capacity = 0;
    dev.start(refused);
    ToolResult r = run_tool({kPlay, "--tone", "--socket", dev.socket()});
    EXPECT_EQ(r.exit_code, 5) << r.err;
    EXPECT_TRUE(contains(r.err, "AAUDIO_ERROR_UNAVAILABLE (-889)")) << r.err;
}

TEST(PlayTool, ToneReachesTheRingWithHelloFromOptions) {
    FakeDevice dev;
    dev.start();
    TempFiles t;
    const std::string csv = t.path("stats.csv");
    // A quarter of a second at 48000 is 12000 frames, the number the device must have played in
    // the end.
    ToolResult r = run_tool({kPlay, "--tone", "--freq", "1000", "--level", "-12dB", "--seconds", "0.25", "--socket",
                             dev.socket(), "--latency", "safe", "--adaptive", "--watchdog", "--ms", "20", "--id", "9",
                             "--name", "tone-test", "--stats-csv", csv, "--quiet"});
    // The program has exited, but the session may still be noting its last values; hello, played
    // and left_in_ring are settled only after this.
    dev.relay.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.err.empty()) << r.err; // --quiet

    ASSERT_EQ(dev.hello.size(), kHelloSize);
    // Bits 2 and 4 come from --adaptive and --watchdog; the safe preset adds no flag of its own.
    EXPECT_EQ(get_u32(dev.hello.data(), hello::flags), (1u << 2) | (1u << 4));
    EXPECT_EQ(get_i32(dev.hello.data(), hello::ms), 20);
    EXPECT_EQ(get_i32(dev.hello.data(), hello::id), 9);
    EXPECT_STREQ(reinterpret_cast<const char *>(dev.hello.data() + hello::name), "tone-test");

    // Every frame of the tone, in order, nothing else; the ring was drained.
    ASSERT_EQ(dev.played.size(), 12000u * 2);
    EXPECT_EQ(dev.left_in_ring, 0u);
    // -12 dB as a factor is 10^(-0.6), about 0.251.
    const double level = std::pow(10.0, -12.0 / 20.0);
    for (std::size_t k = 0; k < 12000; ++k) {
        const double want = level * std::sin(2 * M_PI * 1000.0 * static_cast<double>(k) / 48000.0);
        ASSERT_NEAR(dev.played[2 * k], want, 1e-5) << "frame " << k;
        // The tolerance above is for rounding in the sine; the two channels carry the same sample
        // and must match exactly.
        ASSERT_EQ(dev.played[2 * k], dev.played[2 * k + 1]) << "frame " << k;
    }

    std::ifstream f(csv);
    std::string line;
    ASSERT_TRUE(std::getline(f, line));
    EXPECT_EQ(line, "time_s,target_fill,device_buffer,burst,underruns,fill");
    int rows = 0;
    while (std::getline(f, line)) {
        ++rows;
        double t;
        int target, device, burst;
        unsigned underruns, fill;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%d,%d,%d,%u,%u", &t, &target, &device, &burst, &underruns, &fill), 6)
            << line;
        // The first three are the values FakeDevice published through set_serving, while the fill
        // depends on timing and can only be bounded by the ring's capacity.
        EXPECT_EQ(target, 384);
        EXPECT_EQ(device, 576);
        EXPECT_EQ(burst, 192);
        EXPECT_LE(fill, 12000u);
    }
    // How many rows fit into the short run depends on scheduling, so just one is required.
    EXPECT_GE(rows, 1);
}

// What the hello asks for and how full the ring is kept, by --latency and
// the options that override it. The fake relay publishes a target of two
// bursts and raises it by one burst once the first frames arrived.
struct PresetCase {
    const char *label;
    std::vector<std::string> args;
    uint32_t flags;
    int32_t perf, ms, bf;
    uint32_t fill_before_raise, fill_after_raise; // the largest fill the device found
};

class PlayPresets : public ::testing::TestWithParam<PresetCase> {};

TEST_P(PlayPresets, HelloAndFillGoal) {
    const PresetCase &c = GetParam();
    FakeDevice dev;
    // One burst more than the 384 published at the start.
    dev.raise_target_to = 576;
    dev.start();
    std::vector<std::string> argv{kPlay, "--tone", "--seconds", "0.25", "--socket", dev.socket(), "--quiet"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ToolResult r = run_tool(argv);
    dev.relay.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    ASSERT_EQ(dev.hello.size(), kHelloSize);
    EXPECT_EQ(get_u32(dev.hello.data(), hello::flags), c.flags);
    EXPECT_EQ(get_i32(dev.hello.data(), hello::perf), c.perf);
    EXPECT_EQ(get_i32(dev.hello.data(), hello::ms), c.ms);
    EXPECT_EQ(get_i32(dev.hello.data(), hello::bf), c.bf);
    // Without the raise max_fill_after_raise would stay 0, so this tells a device that never saw
    // frames from a client with a wrong goal.
    EXPECT_TRUE(dev.raised);
    EXPECT_EQ(dev.max_fill, c.fill_before_raise);
    EXPECT_EQ(dev.max_fill_after_raise, c.fill_after_raise);
    EXPECT_EQ(dev.played.size(), 12000u * 2);
}

// The same bit positions as in the hello's flags word; --watchdog is bit 4.
constexpr uint32_t kAdaptive = 1u << 2, kDecay = 1u << 3;

// The low preset keeps one burst less than the target: 384 - 192 = 192 before the raise and 576 -
// 192 = 384 after it. The safe preset fills up to the target itself, 384 and then 576. Low also
// asks for 8 ms, but an explicit --ms 20 replaces that, and an explicit --bf leaves ms at 0.
INSTANTIATE_TEST_SUITE_P(
    Latency, PlayPresets,
    ::testing::Values(
        // One burst queued; the relay's added burst is added to it.
        PresetCase{"default_low", {}, kAdaptive | kDecay, 1, 8, 0, 192, 384},
        PresetCase{"low_named", {"--latency=low"}, kAdaptive | kDecay, 1, 8, 0, 192, 384},
        // The relay's defaults and its target as the goal.
        PresetCase{"safe", {"--latency", "safe"}, 0, 0, 0, 0, 384, 576},
        PresetCase{"safe_then_options", {"--latency=safe", "--adaptive", "--perf", "1"}, kAdaptive, 1, 0, 0, 384, 576},
        // Explicit fields win over the preset whatever their order.
        PresetCase{"options_before_low", {"--bf", "576", "--perf", "0", "--latency", "low"}, kAdaptive | kDecay, 0, 0,
                   576, 192, 384},
        PresetCase{"low_with_ms", {"--ms", "20", "--watchdog"}, kAdaptive | kDecay | (1u << 4), 1, 20, 0, 192, 384}),
    [](const ::testing::TestParamInfo<PresetCase> &info) { return std::string(info.param.label); });

TEST(PlayTool, MonoFileAt44100IsResampledToStereo48000) {
    FakeDevice dev;
    dev.start();
    TempFiles t;
    write_wav(t.path("mono.wav"), 44100, 1, 0.5, 440, 0.5);
    ToolResult r = run_tool({kPlay, t.path("mono.wav"), "--socket", dev.socket(), "--quiet"});
    dev.relay.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::size_t frames = dev.played.size() / 2;
    // 22050 frames at 44100 become 22050 * 48000 / 44100 = 24000; the resampler may be off by two
    // frames at the ends.
    EXPECT_NEAR(static_cast<double>(frames), 24000.0, 2.0);
    double sum_sq = 0;
    for (std::size_t k = 0; k < frames; ++k) {
        // A mono source has to arrive as the same sample on both channels.
        ASSERT_EQ(dev.played[2 * k], dev.played[2 * k + 1]) << "frame " << k;
        sum_sq += double{dev.played[2 * k]} * dev.played[2 * k];
    }
    // A sine of amplitude 0.5 has an RMS of 0.5/sqrt(2).
    EXPECT_NEAR(std::sqrt(sum_sq / static_cast<double>(frames)), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(PlayTool, RawStandardInputDropsATrailingPartialFrame) {
    FakeDevice dev;
    dev.start();
    TempFiles t;
    std::vector<float> frames(1000 * 2);
    // Dividing by a power of two is exact in a float, which allows the comparison for equality at
    // the end. The largest value is 1999 / 4096, about 0.49, well below full scale.
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i) / 4096.0f;
    {
        std::ofstream f(t.path("in.raw"), std::ios::binary);
        f.write(reinterpret_cast<const char *>(frames.data()), static_cast<std::streamsize>(frames.size() * 4));
        // A stereo frame has 8 bytes, so these three after the 8000 bytes of whole frames cannot
        // form another one.
        f.write("abc", 3);
    }
    ToolResult r = run_tool({kPlay, "-", "--socket", dev.socket(), "--quiet"}, t.path("in.raw"));
    dev.relay.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Compares length and content together: a frame made up from the leftover bytes would fail
    // here as much as a changed sample.
    EXPECT_EQ(dev.played, frames);
}

TEST(PlayTool, StopSignalDrainsWhatIsQueuedAndExitsCleanly) {
    FakeDevice dev;
    dev.start();
    // Far longer than the test needs, so the program can only end early because of the signal.
    ToolProcess p({kPlay, "--tone", "--seconds", "60", "--socket", dev.socket(), "--quiet"});
    ASSERT_TRUE(p.started());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // 4800 frames are 0.1 s of sound, enough to know that playback is under way when the signal is
    // sent. The time limit keeps a program that never plays from hanging the test.
    while (dev.frames_played.load() < 4800 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(dev.frames_played.load(), 4800u);
    p.signal(SIGTERM);
    ToolResult r = p.finish();
    // Joined after the program has ended, since left_in_ring is written as the last step of the
    // session.
    dev.relay.join();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(dev.left_in_ring, 0u); // drained before closing
    // The whole tone would be 2880000 frames; fewer means that the signal cut it short.
    EXPECT_LT(dev.played.size() / 2, 60u * 48000u);
}

} // namespace
