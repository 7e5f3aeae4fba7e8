// SPDX-License-Identifier: MIT
// The shared microphone in the real binary on the real-time host engine: a
// 1000 Hz tone as the capture source, recorded by velmora-rec.
#include <sndfile.h>
#include <unistd.h>

#include <cmath>

#include "external_tools.h"
#include "relay_harness.h"

namespace {

using namespace relay_process;

#ifdef VELMORA_REC_BIN

// Records a 1000 Hz host capture tone through a relay and judges the WAV files, the engine's list
// of streams and the relay's log. A Recording pairs a recorder process with the file it writes;
// start_recorder fills in both, and expect_tone is called only after the process has been waited
// for, when the file is finished. input_streams shows whether recorders share one stream and
// whether a stream was replaced. The format cases run one test body over a table. Without
// VELMORA_REC_BIN a single skipped test stands in for them.
struct Recording {
    std::string file;
    test_support::Process proc;
};

// Starts velmora-rec recording `seconds` into `file`.
bool start_recorder(Relay& relay, Recording* rec, const std::string& name, double seconds) {
    // The name is both the file's stem and the --name option, so two recorders of one relay need
    // different names or they would write to the same file.
    rec->file = relay.dir().file(name + ".wav");
    return rec->proc.start({VELMORA_REC_BIN, "--socket", relay.socket_path(), "--seconds", std::to_string(seconds),
                            "--name", name, rec->file},
                           {}, relay.dir().path());
}

// The recording holds `seconds` of a 1000 Hz tone at `rate`.
void expect_tone(const std::string& file, int rate, double seconds) {
    std::vector<float> samples;
    int channels = 0, got_rate = 0;
    ASSERT_TRUE(test_support::read_wav(file, &samples, &channels, &got_rate)) << file;
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(got_rate, rate);
    // The samples are interleaved stereo, so half their number is the frames: 3.0 s at 48000 Hz
    // must give exactly 144000. There is no tolerance, so one lost or extra frame fails.
    EXPECT_EQ(samples.size() / 2, static_cast<size_t>(std::lround(seconds * rate)));
    const auto freq = sox_rough_frequency(file);
    ASSERT_TRUE(freq) << "sox could not analyse " << file;
    // Passes 980 to 1020 Hz. Sound captured at 44100 Hz but labelled 48000 would come out near
    // 1088 Hz and fail.
    EXPECT_NEAR(*freq, 1000.0, 20.0) << file;
    const auto rms = sox_rms(file);
    ASSERT_TRUE(rms);
    // A file padded with silence can still have the right length, so the level is checked too.
    EXPECT_GT(*rms, 0.1) << "hardly any signal in " << file;
}

std::vector<std::map<std::string, std::string>> input_streams(const Relay& relay) {
    std::vector<std::map<std::string, std::string>> in;
    // The elements are not const because operator[] on a map adds a missing key; a stream without
    // "dir" then has an empty value and is passed over.
    for (auto& s : engine_streams(relay))
        if (s["dir"] == "input") in.push_back(s);
    return in;
}

TEST(MicProcess, TwoRecordersAtOnceEachGetTheToneFromOneCaptureStream) {
    Relay relay{RelayOptions{{"--log"}, {{"AAUDIO_HOST_CAPTURE", "tone:1000"}}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    Recording a, b;
    ASSERT_TRUE(start_recorder(relay, &a, "rec-a", 3.0));
    ASSERT_TRUE(start_recorder(relay, &b, "rec-b", 3.0));
    EXPECT_EQ(a.proc.wait(60s), 0) << a.proc.stderr_text();
    EXPECT_EQ(b.proc.wait(60s), 0) << b.proc.stderr_text();
    // The recorders can be gone before the relay has stopped the microphone; without this wait the
    // "stopped" state read below would be a race.
    ASSERT_TRUE(relay.wait_log("mic stop ("));

    expect_tone(a.file, 48000, 3.0);
    expect_tone(b.file, 48000, 3.0);
    auto in = input_streams(relay);
    ASSERT_EQ(in.size(), 1u) << "one capture stream for both";
    EXPECT_EQ(in[0]["state"], "stopped");
    EXPECT_EQ(in[0]["rate"], "48000");
}

TEST(MicProcess, At44100TheAckAndTheRingCarryTheCaptureRate) {
    Relay relay{RelayOptions{{"--log"}, {{"AAUDIO_HOST_CAPTURE", "tone:1000"}, {"AAUDIO_HOST_CAPTURE_RATE", "44100"}},
                             false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    RawClient c;
    Hello h;
    h.flags = FLAG_MIC;
    h.id = 3;
    ASSERT_TRUE(c.handshake(relay.socket_path(), h));
    EXPECT_EQ(c.ack.mic_status, 0);
    // 8820 frames are 0.2 s at 44100 Hz.
    EXPECT_EQ(c.ack.in_capacity, 8820u);
    EXPECT_EQ(c.ack.in_rate, 44100);
    ASSERT_TRUE(c.in.mapped());
    // 76 bytes that do not depend on the ring's size, plus 8 for each frame: 76 + 70560 = 70636.
    EXPECT_EQ(c.in.file_size(), 76u + 8u * 8820u);
    EXPECT_EQ(c.in.capacity(), 8820u);
    EXPECT_EQ(c.in.i32(ClientRing::RATE), 44100);
    EXPECT_EQ(c.in.u32(ClientRing::ACTIVE), 1u);
    EXPECT_TRUE(relay.wait_log("[3] serving: out ring 12000 frames, in ring 8820 frames @ 44100"));

    // Its ring fills once the microphone is on.
    ASSERT_TRUE(c.send_control(1));
    // Half of the ring, 0.1 s of sound. Nothing in this test reads the ring, so the fill is not
    // drawn down while waiting.
    ASSERT_TRUE(test_support::wait_until([&] { return c.in.fill() >= 4410; }, 20s));
    c.close();

    Recording r;
    ASSERT_TRUE(start_recorder(relay, &r, "rec-44100", 2.0));
    EXPECT_EQ(r.proc.wait(60s), 0) << r.proc.stderr_text();
    // The recorder was given no rate, so 44100 in the file shows that it took over the relay's:
    // 2.0 s are 88200 frames.
    expect_tone(r.file, 44100, 2.0);
}

TEST(MicProcess, RecordingGoesOnThroughAReopenOfTheCaptureStream) {
    Relay relay{RelayOptions{{"--log"}, {{"AAUDIO_HOST_CAPTURE", "tone:1000"}}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    Recording r;
    ASSERT_TRUE(start_recorder(relay, &r, "rec-reopen", 3.0));
    // The error must hit a running recording, and the stream has to exist before its id can be
    // looked up.
    ASSERT_TRUE(relay.wait_log("mic start (rec-reopen wants it, 1 consumer(s))"));
    auto in = input_streams(relay);
    ASSERT_EQ(in.size(), 1u);
    const std::string first = in[0]["id"];
    const auto reply = relay.control("error " + first + " -899");
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply.back(), "ok");
    ASSERT_TRUE(relay.wait_log("mic reopen: capture stream error"));

    EXPECT_EQ(r.proc.wait(60s), 0) << r.proc.stderr_text();
    expect_tone(r.file, 48000, 3.0);
    in = input_streams(relay);
    ASSERT_EQ(in.size(), 1u) << "the replaced stream is closed";
    // One input stream is listed before and after, so only the id tells the new one from the
    // first.
    EXPECT_NE(in[0]["id"], first);
}

// velmora-rec's formats in the real binary: what libsndfile finds in the
// file is the container and sample format asked for (16-bit WAV by default,
// as arecord), and it holds the capture tone.
struct RecFormatCase {
    // Becomes part of the test's name, so it has to be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* file;
    std::vector<std::string> options;
    int major, subtype;
};

void PrintTo(const RecFormatCase& c, std::ostream* os) { *os << c.name; }

class RecFormats : public ::testing::TestWithParam<RecFormatCase> {};

TEST_P(RecFormats, TheFileHasTheFormatAskedForAndTheTone) {
    const RecFormatCase& c = GetParam();
    Relay relay{RelayOptions{{"--log"}, {{"AAUDIO_HOST_CAPTURE", "tone:1000"}}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const std::string file = relay.dir().file(c.file);
    std::vector<std::string> argv = {VELMORA_REC_BIN, "--socket", relay.socket_path(), "--seconds", "1", "--quiet"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.push_back(file);
    test_support::Process rec;
    ASSERT_TRUE(rec.start(argv, {}, relay.dir().path()));
    ASSERT_EQ(rec.wait(60s), 0) << rec.stderr_text();

    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    // The header is already in info, which stays valid after the handle is closed.
    sf_close(f);
    // The format field packs the container and the sample format into one integer; the two masks
    // take them apart.
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.subtype);
    // sox tells the type by the name: a FLAC file under another name is read through a link named .flac.
    std::string readable = file;
    if (c.major == SF_FORMAT_FLAC && !std::string(c.file).ends_with(".flac")) {
        readable = file + ".flac";
        ASSERT_EQ(symlink(file.c_str(), readable.c_str()), 0);
    }
    expect_tone(readable, 48000, 1.0);
}

// 24-bit WAV is expected in the extensible container (WAVEX), 16-bit and float in the plain one.
const RecFormatCase kRecFormats[] = {
    {"default_is_s16_wav", "rec.wav", {}, SF_FORMAT_WAV, SF_FORMAT_PCM_16},
    {"s24_wav", "rec.wav", {"--format", "s24"}, SF_FORMAT_WAVEX, SF_FORMAT_PCM_24},
    {"float_wav", "rec.wav", {"--format", "float"}, SF_FORMAT_WAV, SF_FORMAT_FLOAT},
    {"flac_by_name", "rec.flac", {}, SF_FORMAT_FLAC, SF_FORMAT_PCM_16},
    {"flac_by_option_s24", "rec.audio", {"--file-type", "flac", "--format", "s24"}, SF_FORMAT_FLAC, SF_FORMAT_PCM_24},
};
INSTANTIATE_TEST_SUITE_P(Formats, RecFormats, ::testing::ValuesIn(kRecFormats),
                         [](const auto& info) { return std::string(info.param.name); });

#else
// Keeps the missing tool visible in the results as a skip.
TEST(MicProcess, NeedsVelmoraRec) { GTEST_SKIP() << "velmora-rec is not built"; }
#endif

}  // namespace
