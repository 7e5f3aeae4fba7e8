// SPDX-License-Identifier: MIT
// velmora-play does what its options say, checked in what the real relay
// played (the host engine's WAV): --level and --volume scale files and raw
// input, raw standard input takes aplay's -f/-r/-c, and several files play
// back to back in one stream.
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "relay_harness.h"

namespace {

using namespace relay_process;
using test_support::write_float_wav;

#ifdef VELMORA_PLAY_BIN

// Frame k of a test signal: never silent (0.0), so that the device's silence
// can be told from it, and different in both channels.
float left_of(size_t k) { return static_cast<float>(0.5 + 0.3 * std::sin(2 * M_PI * 440.0 * double(k) / 48000.0)); }
float right_of(size_t k) { return -0.25f - 0.5f * static_cast<float>(k % 480) / 480.0f; }

std::vector<float> signal_frames(size_t from, size_t frames) {
    std::vector<float> s(frames * 2);
    for (size_t i = 0; i < frames; ++i) s[2 * i] = left_of(from + i), s[2 * i + 1] = right_of(from + i);
    return s;
}

// What the relay played for one velmora-play run: its frames without the
// device's silence, and the silent frames between the first and the last
// frame with sound.
struct Played {
    std::vector<float> frames;  // interleaved stereo
    size_t silent_inside = 0;
    std::vector<size_t> gaps_before;  // for each run of silence inside: the index of the played frame after it
    int exit_code = -1;
    std::string err;
};

// Runs velmora-play with `args` against a fresh relay and reads the one
// output stream's WAV once the client is gone.
Played play(const std::vector<std::string>& args, const std::string& stdin_path, Relay& relay) {
    Played p;
    std::vector<std::string> argv = {VELMORA_PLAY_BIN, "--socket", relay.socket_path(), "--quiet", "--id", "7"};
    argv.insert(argv.end(), args.begin(), args.end());
    test_support::Process proc;
    if (!proc.start(argv, {}, relay.dir().path(), stdin_path)) return p;
    const auto code = proc.wait(120s);
    p.exit_code = code ? *code : -1;
    p.err = proc.stderr_text();
    if (p.exit_code != 0 || !relay.wait_log("[7] gone", 60s)) return p;
    std::vector<float> s;
    int channels = 0;
    if (!test_support::read_wav(relay.wav(1), &s, &channels, nullptr) || channels != 2) return p;
    size_t first = s.size(), last = 0;
    bool in_silence = false;
    for (size_t i = 0; i < s.size() / 2; ++i) {
        if (s[2 * i] == 0.0f && s[2 * i + 1] == 0.0f) {
            in_silence = true;
            continue;
        }
        if (in_silence && first != s.size()) p.gaps_before.push_back(p.frames.size() / 2);
        in_silence = false;
        first = std::min(first, i);
        last = i;
        p.frames.push_back(s[2 * i]);
        p.frames.push_back(s[2 * i + 1]);
    }
    if (!p.frames.empty()) p.silent_inside = last + 1 - first - p.frames.size() / 2;
    return p;
}

// The played frames equal `want` times `gain`, frame by frame.
::testing::AssertionResult played_equals(const Played& p, const std::vector<float>& want, double gain, double tol) {
    if (p.frames.size() != want.size())
        return ::testing::AssertionFailure() << p.frames.size() / 2 << " frames played, " << want.size() / 2
                                             << " expected";
    for (size_t i = 0; i < want.size(); ++i)
        if (std::fabs(p.frames[i] - want[i] * gain) > tol)
            return ::testing::AssertionFailure() << "sample " << i << " is " << p.frames[i] << ", expected "
                                                 << want[i] * gain;
    return ::testing::AssertionSuccess();
}

struct LevelCase {
    const char* name;
    std::vector<std::string> option;
    double gain;
};

void PrintTo(const LevelCase& c, std::ostream* os) { *os << c.name; }

class PlayLevel : public ::testing::TestWithParam<LevelCase> {};

TEST_P(PlayLevel, AFileIsPlayedAtTheLevelAskedFor) {
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const std::vector<float> file = signal_frames(0, 24000);
    const std::string path = relay.dir().file("in.wav");
    ASSERT_TRUE(write_float_wav(path, file, 2, 48000));
    std::vector<std::string> args = GetParam().option;
    args.push_back(path);
    const Played p = play(args, "", relay);
    ASSERT_EQ(p.exit_code, 0) << p.err;
    EXPECT_TRUE(played_equals(p, file, GetParam().gain, 1e-6));
}

const LevelCase kLevels[] = {
    {"no_level_plays_the_file_unchanged", {}, 1.0},
    {"level_linear", {"--level", "0.1"}, 0.1},
    {"volume_db", {"--volume", "-20dB"}, 0.1},
    {"volume_percent", {"--volume", "25%"}, 0.25},
};
INSTANTIATE_TEST_SUITE_P(Levels, PlayLevel, ::testing::ValuesIn(kLevels),
                         [](const auto& info) { return std::string(info.param.name); });

// Raw standard input in each of aplay's layouts, 48000 Hz stereo.
struct RawCase {
    const char* format;
    size_t bytes;   // per sample
    double full;    // full scale of the integer formats; 0: float
    double tol;
};

void put_le(std::string* out, uint64_t v, size_t bytes) {
    for (size_t b = 0; b < bytes; ++b) out->push_back(static_cast<char>(v >> (8 * b) & 0xFF));
}

std::string encode(const std::vector<float>& s, const RawCase& c) {
    std::string out;
    for (float v : s) {
        if (c.full == 0) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            put_le(&out, bits, 4);
        } else {
            const auto i = static_cast<int64_t>(std::lround(double(v) * c.full));
            put_le(&out, static_cast<uint64_t>(i), c.bytes);
        }
    }
    return out;
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    return static_cast<bool>(out.flush());
}

void PrintTo(const RawCase& c, std::ostream* os) { *os << c.format; }

class PlayRawFormat : public ::testing::TestWithParam<RawCase> {};

TEST_P(PlayRawFormat, RawFramesAreDecodedAsTheFormatSays) {
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const std::vector<float> frames = signal_frames(0, 24000);
    const std::string in = relay.dir().file("in.raw");
    ASSERT_TRUE(write_file(in, encode(frames, GetParam())));
    const Played p = play({"-f", GetParam().format, "--level", "0.5", "-"}, in, relay);
    ASSERT_EQ(p.exit_code, 0) << p.err;
    EXPECT_TRUE(played_equals(p, frames, 0.5, GetParam().tol));
}

const RawCase kRawFormats[] = {
    {"S16_LE", 2, 32768.0, 1.0 / 32768},
    {"S24_LE", 4, 8388608.0, 1e-6},
    {"S24_3LE", 3, 8388608.0, 1e-6},
    {"S32_LE", 4, 2147483648.0, 1e-6},
    {"FLOAT_LE", 4, 0.0, 1e-7},
};
INSTANTIATE_TEST_SUITE_P(Formats, PlayRawFormat, ::testing::ValuesIn(kRawFormats),
                         [](const auto& info) { return std::string(info.param.format); });

// Zero crossings of the left channel per second at 48000 Hz.
double crossings_hz(const std::vector<float>& s) {
    size_t zc = 0;
    for (size_t i = 1; i < s.size() / 2; ++i) zc += (s[(i - 1) * 2] < 0) != (s[i * 2] < 0);
    return static_cast<double>(zc) / 2.0 / (static_cast<double>(s.size() / 2) / 48000.0);
}

TEST(PlayRaw, S16MonoAt44100ComesOutAtItsPitchAndLength) {
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    // Two seconds of a 1000 Hz tone, offset so that no sample is silent.
    std::string bytes;
    for (int k = 0; k < 2 * 44100; ++k) {
        const double v = 0.4 * std::sin(2 * M_PI * 1000.0 * k / 44100.0) + (k % 2 ? 0.01 : -0.01);
        put_le(&bytes, static_cast<uint64_t>(static_cast<int64_t>(std::lround(v * 32767))), 2);
    }
    const std::string in = relay.dir().file("in.raw");
    ASSERT_TRUE(write_file(in, bytes));
    const Played p = play({"--raw", "--format", "S16_LE", "--rate", "44100", "--channels", "1"}, in, relay);
    ASSERT_EQ(p.exit_code, 0) << p.err;
    EXPECT_NEAR(static_cast<double>(p.frames.size() / 2), 2 * 48000.0, 200.0);  // the resampler's edges at most
    EXPECT_NEAR(crossings_hz(p.frames), 1000.0, 5.0);
    for (size_t i = 0; i < p.frames.size() / 2; ++i) ASSERT_EQ(p.frames[2 * i], p.frames[2 * i + 1]) << "frame " << i;
}

TEST(PlayFiles, TwoFilesPlayBackToBackInOneStream) {
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    // The second file goes on where the first ends: together one signal.
    const std::vector<float> a = signal_frames(0, 24000), b = signal_frames(24000, 12000);
    const std::string pa = relay.dir().file("a.wav"), pb = relay.dir().file("b.wav");
    ASSERT_TRUE(write_float_wav(pa, a, 2, 48000));
    ASSERT_TRUE(write_float_wav(pb, b, 2, 48000));
    const Played p = play({"--latency", "safe", pa, pb}, "", relay);
    ASSERT_EQ(p.exit_code, 0) << p.err;
    EXPECT_TRUE(played_equals(p, signal_frames(0, 36000), 1.0, 0.0));
    // Where the first file ends the second goes on at once. (An underrun of
    // a loaded machine elsewhere leaves silence too, which is not the files'.)
    for (size_t at : p.gaps_before) EXPECT_NE(at, 24000u) << "silence between the files";
    if (p.silent_inside > 0) std::printf("note: %zu frames of underrun silence elsewhere\n", p.silent_inside);
    struct stat st {};
    EXPECT_NE(stat(relay.wav(2).c_str(), &st), 0) << "one output stream for both files";
}

TEST(PlayOptions, RawLayoutOptionsAreRefusedForFilesAndBadValues) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"-r", "44100", "x.wav"}, {"--tone", "-c", "1"}, {"-f", "U8", "-"}, {"-c", "3", "-"},
             {"-r", "10", "-"}, {"--volume", "150%", "--tone"}, {"--volume", "+3dB", "--tone"}}) {
        std::vector<std::string> argv = {VELMORA_PLAY_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto r = test_support::run(argv);
        EXPECT_EQ(r.code, 2) << args[0] << " " << args[1] << ": " << r.err;
    }
}

#else
TEST(PlaySources, NeedsVelmoraPlay) { GTEST_SKIP() << "velmora-play is not built"; }
#endif

}  // namespace
