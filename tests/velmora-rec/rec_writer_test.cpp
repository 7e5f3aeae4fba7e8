// SPDX-License-Identifier: MIT
// velmora-rec's writer: frames at the file's rate go in unchanged; frames at
// another rate, or at a rate that changes while recording, are converted so
// that the file stays one continuous signal at its own rate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <sndfile.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <iterator>

#include "process.h"
#include "rec_writer.h"

namespace {

using velmora::rec::FileFormat;
using velmora::rec::FileType;
using velmora::rec::RecWriter;
using velmora::rec::SampleFormat;

// Float keeps the samples exact, so the tests of the conversion compare them bitwise.
constexpr FileFormat kFloatWav{FileType::Wav, SampleFormat::Float};

// `n` stereo frames of a sine of `hz` at `rate`, continuing at `phase`.
std::vector<float> tone(uint32_t n, double hz, int32_t rate, double* phase) {
    std::vector<float> f(n * 2);
    for (uint32_t i = 0; i < n; ++i) {
        const float v = static_cast<float>(0.5 * std::sin(*phase));
        f[i * 2] = v;
        f[i * 2 + 1] = -v;
        *phase += 2.0 * M_PI * hz / rate;
    }
    return f;
}

// Zero crossings of the left channel per second.
double crossings_hz(const std::vector<float>& s, size_t from, size_t to, int rate) {
    size_t zc = 0;
    for (size_t i = from + 1; i < to; ++i) zc += (s[(i - 1) * 2] < 0) != (s[i * 2] < 0);
    return static_cast<double>(zc) / 2.0 / (static_cast<double>(to - from) / rate);
}

class RecWriterTest : public ::testing::Test {
protected:
    std::string path() const { return dir_.file("out.wav"); }
    std::vector<float> read_back(int* rate) {
        std::vector<float> s;
        int channels = 0;
        EXPECT_TRUE(test_support::read_wav(path(), &s, &channels, rate));
        EXPECT_EQ(channels, 2);
        return s;
    }
    test_support::TempDir dir_;
};

TEST_F(RecWriterTest, FramesAtTheFileRateAreWrittenUnchangedUpToTheLimit) {
    RecWriter w;
    std::string error;
    ASSERT_TRUE(w.open(path(), kFloatWav, 48000, 1000, &error)) << error;
    double phase = 0;
    const std::vector<float> in = tone(700, 1000, 48000, &phase);
    ASSERT_TRUE(w.push(in.data(), 700, 48000, &error));
    EXPECT_FALSE(w.full());
    ASSERT_TRUE(w.push(in.data(), 700, 48000, &error));
    EXPECT_TRUE(w.full());
    ASSERT_TRUE(w.finish(&error)) << error;

    int rate = 0;
    const std::vector<float> s = read_back(&rate);
    EXPECT_EQ(rate, 48000);
    ASSERT_EQ(s.size(), 2000u);
    EXPECT_EQ(std::memcmp(s.data(), in.data(), 700 * 8), 0);
    EXPECT_EQ(std::memcmp(s.data() + 1400, in.data(), 300 * 8), 0);
}

TEST_F(RecWriterTest, RateChangeWhileRecordingKeepsOneContinuousToneAtTheFileRate) {
    RecWriter w;
    std::string error;
    ASSERT_TRUE(w.open(path(), kFloatWav, 48000, 1000000, &error)) << error;
    // One second at 48000 Hz, then the ring says 44100 for a second, then 48000 again.
    double phase = 0;
    for (int32_t rate : {48000, 44100, 48000}) {
        for (int block = 0; block < 50; ++block) {
            const uint32_t n = static_cast<uint32_t>(rate / 50);
            const std::vector<float> in = tone(n, 1000, rate, &phase);
            ASSERT_TRUE(w.push(in.data(), n, rate, &error)) << error;
        }
    }
    ASSERT_TRUE(w.finish(&error)) << error;

    int rate = 0;
    const std::vector<float> s = read_back(&rate);
    EXPECT_EQ(rate, 48000);
    const size_t frames = s.size() / 2;
    EXPECT_NEAR(static_cast<double>(frames), 3 * 48000.0, 200.0);  // the resampler's delay at most
    // The tone stays at 1000 Hz in every part of the file, the converted one included.
    for (size_t part = 0; part < 3; ++part) {
        SCOPED_TRACE(part);
        const size_t from = part * 48000 + 2000, to = std::min(frames, (part + 1) * 48000 - 2000);
        EXPECT_NEAR(crossings_hz(s, from, to, 48000), 1000.0, 5.0);
    }
    // And no jump where the rate changed: the signal never steps more than a
    // 1000 Hz sine of amplitude 0.5 can between two frames (plus some ripple).
    const double max_step = 0.5 * 2.0 * M_PI * 1000.0 / 48000.0 * 1.2;
    for (size_t i = 1; i < frames; ++i) ASSERT_LT(std::fabs(s[i * 2] - s[(i - 1) * 2]), max_step) << "frame " << i;
}

TEST_F(RecWriterTest, UnwritablePathIsReported) {
    RecWriter w;
    std::string error;
    EXPECT_FALSE(w.open(dir_.file("missing/dir/out.wav"), kFloatWav, 48000, 10, &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

// One format of the file: what libsndfile must find in it, and how close the
// samples come back (the quantisation of the format).
struct FormatCase {
    const char* name;
    const char* file;
    FileFormat format;
    int major, subtype;
    double tolerance;
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.name; }

class RecFileFormats : public RecWriterTest, public ::testing::WithParamInterface<FormatCase> {};

// The whole file as bytes.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// soxi's standard error for path; nullopt when soxi is not installed.
std::optional<std::string> soxi_warnings(const std::string& path) {
    for (const char* soxi : {"/usr/bin/soxi", "/usr/local/bin/soxi"}) {
        if (access(soxi, X_OK) != 0) continue;
        auto r = test_support::run({soxi, path});
        EXPECT_EQ(r.code, 0) << r.err;
        return r.err;
    }
    return std::nullopt;
}

TEST_P(RecFileFormats, ToneReadsBackInTheFormatAskedFor) {
    const FormatCase& c = GetParam();
    const std::string file = dir_.file(c.file);
    RecWriter w;
    std::string error;
    ASSERT_TRUE(w.open(file, c.format, 48000, 4800, &error)) << error;
    double phase = 0;
    const std::vector<float> in = tone(4800, 1000, 48000, &phase);
    ASSERT_TRUE(w.push(in.data(), 4800, 48000, &error)) << error;
    ASSERT_TRUE(w.finish(&error)) << error;

    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.subtype);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    ASSERT_EQ(info.frames, 4800);
    std::vector<float> s(4800 * 2);
    ASSERT_EQ(sf_readf_float(f, s.data(), 4800), 4800);
    sf_close(f);
    for (size_t i = 0; i < s.size(); ++i) ASSERT_NEAR(s[i], in[i], c.tolerance) << "sample " << i;
    EXPECT_NEAR(crossings_hz(s, 0, 4800, 48000), 1000.0, 15.0);

    if (auto warnings = soxi_warnings(file)) EXPECT_EQ(*warnings, "") << "soxi on " << file;
}

const FormatCase kFormats[] = {
    {"wav_s16", "s16.wav", {FileType::Wav, SampleFormat::S16}, SF_FORMAT_WAV, SF_FORMAT_PCM_16, 1.0 / 32768 + 1e-6},
    {"wav_s24", "s24.wav", {FileType::Wav, SampleFormat::S24}, SF_FORMAT_WAVEX, SF_FORMAT_PCM_24, 1.0 / 8388608 + 1e-7},
    {"wav_float", "float.wav", {FileType::Wav, SampleFormat::Float}, SF_FORMAT_WAV, SF_FORMAT_FLOAT, 0.0},
    {"flac_s16", "s16.flac", {FileType::Flac, SampleFormat::S16}, SF_FORMAT_FLAC, SF_FORMAT_PCM_16, 1.0 / 32768 + 1e-6},
    {"flac_s24", "s24.flac", {FileType::Flac, SampleFormat::S24}, SF_FORMAT_FLAC, SF_FORMAT_PCM_24, 1.0 / 8388608 + 1e-7},
};
INSTANTIATE_TEST_SUITE_P(Formats, RecFileFormats, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// The float file's fmt chunk is WAVE_FORMAT_IEEE_FLOAT with its cbSize (0),
// 18 bytes, and a fact chunk with the frame count follows.
TEST_F(RecWriterTest, FloatWavHasAnIeeeFloatFmtChunkWithCbSizeAndAFactChunk) {
    RecWriter w;
    std::string error;
    ASSERT_TRUE(w.open(path(), kFloatWav, 44100, 100, &error)) << error;
    double phase = 0;
    const std::vector<float> in = tone(100, 1000, 44100, &phase);
    ASSERT_TRUE(w.push(in.data(), 100, 44100, &error));
    ASSERT_TRUE(w.finish(&error)) << error;
    const std::string b = file_bytes(path());
    ASSERT_EQ(b.size(), 58u + 100 * 8);
    auto u16 = [&](size_t at) { return unsigned(uint8_t(b[at])) | unsigned(uint8_t(b[at + 1])) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    EXPECT_EQ(b.substr(0, 4), "RIFF");
    EXPECT_EQ(u32(4), b.size() - 8);
    EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(u32(16), 18u);
    EXPECT_EQ(u16(20), 3u);  // WAVE_FORMAT_IEEE_FLOAT
    EXPECT_EQ(u16(22), 2u);
    EXPECT_EQ(u32(24), 44100u);
    EXPECT_EQ(u32(28), 44100u * 8);
    EXPECT_EQ(u16(32), 8u);
    EXPECT_EQ(u16(34), 32u);
    EXPECT_EQ(u16(36), 0u);  // cbSize
    EXPECT_EQ(b.substr(38, 4), "fact");
    EXPECT_EQ(u32(42), 4u);
    EXPECT_EQ(u32(46), 100u);
    EXPECT_EQ(b.substr(50, 4), "data");
    EXPECT_EQ(u32(54), 800u);
}

TEST(RecFileNames, TheTypeFollowsTheNameAndTheOptionsParse) {
    using velmora::rec::file_type_for_name;
    EXPECT_EQ(file_type_for_name("a.flac"), FileType::Flac);
    EXPECT_EQ(file_type_for_name("dir/A.FLAC"), FileType::Flac);
    EXPECT_EQ(file_type_for_name("a.wav"), FileType::Wav);
    EXPECT_EQ(file_type_for_name("flac"), FileType::Wav);
    EXPECT_EQ(file_type_for_name(".flac"), FileType::Wav);  // a hidden file's name, not an extension
    SampleFormat sf{};
    EXPECT_TRUE(velmora::rec::parse_sample_format("s24", &sf));
    EXPECT_EQ(sf, SampleFormat::S24);
    EXPECT_FALSE(velmora::rec::parse_sample_format("s8", &sf));
    FileType ft{};
    EXPECT_TRUE(velmora::rec::parse_file_type("FLAC", &ft));
    EXPECT_EQ(ft, FileType::Flac);
    EXPECT_FALSE(velmora::rec::parse_file_type("mp3", &ft));
}

TEST_F(RecWriterTest, FlacRefusesFloatSamples) {
    RecWriter w;
    std::string error;
    EXPECT_FALSE(w.open(dir_.file("x.flac"), {FileType::Flac, SampleFormat::Float}, 48000, 10, &error));
    EXPECT_NE(error.find("FLAC"), std::string::npos) << error;
}

}  // namespace
