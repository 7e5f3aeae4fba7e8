// SPDX-License-Identifier: MIT
// AAUDIO_HOST_OUTPUT_DIR: the WAV files, read back with sox and soxi.
#include "presentation_csv.h"
#include "process.h"
#include "target_program.h"
#include "stream_helpers.h"

#include <aaudio/AAudio.h>
#include <aaudio_host/control.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string temp_dir() {
    char tmpl[] = "/tmp/aaudio-wav-XXXXXX";
    const char* d = mkdtemp(tmpl);
    return d ? d : "";
}

// Standard output of a shell command.
std::string run(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string soxi(const char* opt, const std::string& file) {
    std::string out = run(std::string(SOXI_PROGRAM) + " " + opt + " '" + file + "' 2>/dev/null");
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

// Every sample of the file as float, decoded by sox.
std::vector<float> sox_samples(const std::string& file) {
    std::string raw =
        run(std::string(SOX_PROGRAM) + " -V1 '" + file + "' -t f32 - 2>/dev/null");
    std::vector<float> v(raw.size() / sizeof(float));
    std::memcpy(v.data(), raw.data(), v.size() * sizeof(float));
    return v;
}

class WavOutput : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::string(SOX_PROGRAM).find("NOTFOUND") != std::string::npos ||
            std::string(SOXI_PROGRAM).find("NOTFOUND") != std::string::npos)
            GTEST_FAIL() << "sox/soxi not found: run scripts/setup.sh";
        dir_ = temp_dir();
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string dir_;
    test_support::TempDir logs_;  // the tone program's standard output and error
};

TEST_F(WavOutput, ToneProgramLeavesOneSecondOfStereoFloatAt48k) {
    test_support::Process tone;
    ASSERT_TRUE(tone.start({AAUDIO_TONE_PATH, "1"}, {{"AAUDIO_HOST_OUTPUT_DIR", dir_}}, logs_.path()));
    ASSERT_EQ(tone.wait(std::chrono::seconds(20)), 0) << tone.stdout_text();
    std::string file = dir_ + "/output-1.wav";
    ASSERT_TRUE(fs::exists(file)) << tone.stdout_text();

    EXPECT_EQ(soxi("-r", file), "48000");
    EXPECT_EQ(soxi("-c", file), "2");
    EXPECT_EQ(soxi("-b", file), "32");
    EXPECT_EQ(soxi("-e", file), "Floating Point PCM");
    long frames = std::atol(soxi("-s", file).c_str());
    EXPECT_NEAR(frames, 48000, 480);  // about 1 s

    std::vector<float> s = sox_samples(file);
    ASSERT_EQ(s.size(), size_t(frames) * 2);
    for (long n = 0; n < 48000 && n < frames; ++n) {
        float want = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * n / 48000.0));
        ASSERT_NEAR(s[2 * n], want, 1e-4) << n;
        ASSERT_EQ(s[2 * n + 1], s[2 * n]) << n;
    }
}

// A process that ends through exit() with its stream still open (a daemon
// that does not wait for its clients at exit) leaves files that hold every
// burst its callbacks produced until then: the header was up to a quarter of
// a second behind the frames in the file before the exit handler.
TEST_F(WavOutput, ExitWithTheStreamOpenKeepsEveryBurstPlayed) {
    test_support::Process player;
    // 150 bursts: 0.6 s, past two of the header's periodic updates.
    ASSERT_TRUE(player.start({EXIT_WITH_OPEN_STREAM_PATH, dir_, "150"}, {}, logs_.path()));
    ASSERT_EQ(player.wait(std::chrono::seconds(90)), 0) << player.stderr_text();
    int calls = 0, id = 0;
    std::ifstream(dir_ + "/calls") >> calls >> id;
    ASSERT_GE(calls, 150);
    // Read with libsndfile, which takes the length from the header (the
    // burst numbers are above 1, where sox would clip them).
    const std::string file = dir_ + "/output-" + std::to_string(id) + ".wav";
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << file;
    std::vector<float> s(size_t(info.frames) * 2);
    sf_readf_float(f, s.data(), info.frames);
    sf_close(f);
    // At least the bursts that had run before exit(), each in its place.
    const size_t frames = s.size() / 2;
    EXPECT_GE(frames, size_t(calls) * aaudio_test::kBurst) << file;
    for (size_t n = 0; n < frames; ++n) ASSERT_EQ(s[2 * n], float(n / aaudio_test::kBurst)) << "frame " << n;
    EXPECT_GE(aaudio_test::read_presentation_csv(aaudio_test::presentation_csv(dir_, id)).size(), size_t(calls));
}

// A file size limit makes the WAV writes short, as a full disk does (with
// SIGXFSZ ignored the write fails instead of ending the process). The loss
// is said on standard error once when it starts, with its count, and the
// total at close; what the file holds plus the total is every frame played,
// and what it holds is intact.
TEST_F(WavOutput, ShortWritesAreReportedWithTheFramesLost) {
    // (The limit holds for its standard output file too: a few short lines.)
    test_support::Process tone;
    ASSERT_TRUE(tone.start(
        {"/bin/sh", "-c",
         "ulimit -f 64 && trap '' XFSZ && exec " + test_support::target_command(AAUDIO_TONE_PATH) + " 1 2>&1"},
        {{"AAUDIO_HOST_OUTPUT_DIR", dir_}}, logs_.path()));
    ASSERT_NE(tone.wait_stdout_line("done:"), "") << tone.stdout_text();  // printed after the close
    ASSERT_EQ(tone.wait(std::chrono::seconds(20)), 0) << tone.stdout_text();
    const std::string out = tone.stdout_text();
    const std::string file = dir_ + "/output-1.wav";

    std::smatch first, total, done;
    ASSERT_TRUE(std::regex_search(
        out, first,
        std::regex("aaudio-host: stream 1: short write to " + file + " \\([^)]*\\): ([0-9]+) frames not written\n")))
        << out;
    EXPECT_EQ(tone.stdout_count("short write to"), 1u) << out;
    ASSERT_TRUE(std::regex_search(out, total,
                                  std::regex("aaudio-host: stream 1: ([0-9]+) frames in all not written to " + file)))
        << out;
    EXPECT_EQ(tone.stdout_count("frames in all not written"), 1u) << out;
    ASSERT_TRUE(std::regex_search(out, done, std::regex("done: frames=48000 callbacks=([0-9]+) "))) << out;

    const long lost = std::stol(total[1]), in_file = std::atol(soxi("-s", file).c_str());
    EXPECT_GT(std::stol(first[1]), 0);
    EXPECT_LT(std::stol(first[1]), lost);
    EXPECT_LT(in_file, 24000) << "the limit is far below one second of audio";
    EXPECT_EQ(in_file + lost, std::stol(done[1]) * 192);  // every callback is one burst
    // What the file holds is the tone from its start, not overwritten later.
    std::vector<float> s = sox_samples(file);
    ASSERT_EQ(s.size(), size_t(in_file) * 2);
    for (long n = 0; n < in_file; ++n) {
        float want = static_cast<float>(0.5 * std::sin(2 * M_PI * 440.0 * n / 48000.0));
        ASSERT_NEAR(s[2 * n], want, 1e-4) << n;
    }
}

// Writes sample value (k * 7919 mod 65536) - 32768 for running index k.
struct I16Writer {
    int64_t next = 0;
    static aaudio_data_callback_result_t cb(AAudioStream*, void* user, void* data, int32_t n) {
        auto* self = static_cast<I16Writer*>(user);
        auto* out = static_cast<int16_t*>(data);
        for (int32_t k = 0; k < 2 * n; ++k, ++self->next)
            out[k] = static_cast<int16_t>((self->next * 7919) % 65536 - 32768);
        return AAUDIO_CALLBACK_RESULT_CONTINUE;
    }
};

TEST_F(WavOutput, SixteenBitStreamsWriteFloatReadableWhileRunningAndNumberedOverAllStreams) {
    ASSERT_TRUE(aaudio_host::use_deterministic_engine());
    setenv("AAUDIO_HOST_OUTPUT_DIR", dir_.c_str(), 1);
    // An input stream takes id 1: the output is stream 2.
    aaudio_test::OpenResult in = aaudio_test::open_stream([](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDirection(b, AAUDIO_DIRECTION_INPUT);
    });
    I16Writer w;
    aaudio_test::OpenResult out = aaudio_test::open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setSampleRate(b, 44100);
        AAudioStreamBuilder_setChannelCount(b, 2);
        AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_I16);
        AAudioStreamBuilder_setDataCallback(b, I16Writer::cb, &w);
    });
    unsetenv("AAUDIO_HOST_OUTPUT_DIR");
    ASSERT_EQ(in.result, AAUDIO_OK);
    ASSERT_EQ(out.result, AAUDIO_OK);
    ASSERT_EQ(aaudio_host::stream_id(out.stream), 2);
    ASSERT_EQ(AAudioStream_requestStart(out.stream), AAUDIO_OK);
    for (int k = 0; k < 10; ++k) ASSERT_EQ(aaudio_host::pump(2, 441), 0);

    std::string file = dir_ + "/output-2.wav";
    EXPECT_FALSE(fs::exists(dir_ + "/output-1.wav"));
    // While the stream is open the file is already valid and holds what was played.
    EXPECT_TRUE(aaudio_test::wait_until([&] { return soxi("-s", file) == "4410"; }))
        << soxi("-s", file);
    EXPECT_EQ(soxi("-r", file), "44100");
    EXPECT_EQ(soxi("-e", file), "Floating Point PCM");

    for (int k = 0; k < 10; ++k) ASSERT_EQ(aaudio_host::pump(2, 441), 0);
    ASSERT_EQ(AAudioStream_close(out.stream), AAUDIO_OK);
    ASSERT_EQ(AAudioStream_close(in.stream), AAUDIO_OK);

    std::vector<float> s = sox_samples(file);  // complete right after close
    ASSERT_EQ(s.size(), 8820u * 2);
    for (int64_t k = 0; k < int64_t(s.size()); ++k) {
        float want = static_cast<float>((k * 7919) % 65536 - 32768) / 32768.0f;
        ASSERT_EQ(s[k], want) << k;
    }
}

// The file's fmt chunk is what the format asks for, so that sox and soxi
// read it without "wave header missing extended part of fmt chunk":
// WAVE_FORMAT_IEEE_FLOAT with cbSize 0, for any channel count; libsndfile
// reads it as float WAV with every sample as written.
class WavHeader : public WavOutput, public ::testing::WithParamInterface<int32_t> {};

TEST_P(WavHeader, SoxiReadsItWithoutAWarningAndLibsndfileAsFloatWav) {
    const int32_t channels = GetParam();
    ASSERT_TRUE(aaudio_host::use_deterministic_engine());
    setenv("AAUDIO_HOST_OUTPUT_DIR", dir_.c_str(), 1);
    struct Ramp {
        int64_t next = 0;
        int32_t channels = 0;
        static aaudio_data_callback_result_t cb(AAudioStream*, void* user, void* data, int32_t n) {
            auto* self = static_cast<Ramp*>(user);
            auto* f = static_cast<float*>(data);
            for (int64_t i = 0; i < int64_t(n) * self->channels; ++i) f[i] = float(self->next++ % 1000) / 1000.0f;
            return AAUDIO_CALLBACK_RESULT_CONTINUE;
        }
    } ramp;
    ramp.channels = channels;
    aaudio_test::OpenResult out = aaudio_test::open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setChannelCount(b, channels);
        AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_FLOAT);
        AAudioStreamBuilder_setDataCallback(b, Ramp::cb, &ramp);
    });
    unsetenv("AAUDIO_HOST_OUTPUT_DIR");
    ASSERT_EQ(out.result, AAUDIO_OK);
    const int id = aaudio_host::stream_id(out.stream);
    ASSERT_EQ(AAudioStream_requestStart(out.stream), AAUDIO_OK);
    for (int k = 0; k < 10; ++k) ASSERT_EQ(aaudio_host::pump(id, 480), 0);
    ASSERT_EQ(AAudioStream_close(out.stream), AAUDIO_OK);
    const std::string file = dir_ + "/output-" + std::to_string(id) + ".wav";

    const std::string warnings = run(std::string(SOXI_PROGRAM) + " '" + file + "' 2>&1 >/dev/null");
    EXPECT_EQ(warnings, "") << file;
    EXPECT_EQ(soxi("-c", file), std::to_string(channels));
    EXPECT_EQ(soxi("-s", file), "4800");

    std::ifstream in(file, std::ios::binary);
    unsigned char h[58] = {};
    ASSERT_TRUE(in.read(reinterpret_cast<char*>(h), sizeof h));
    EXPECT_EQ(std::memcmp(h + 12, "fmt ", 4), 0);
    EXPECT_EQ(h[16] | h[17] << 8, 18) << "fmt chunk size";
    EXPECT_EQ(h[20] | h[21] << 8, 3) << "WAVE_FORMAT_IEEE_FLOAT";
    EXPECT_EQ(h[36] | h[37] << 8, 0) << "cbSize";
    EXPECT_EQ(std::memcmp(h + 38, "fact", 4), 0);

    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    EXPECT_EQ(info.channels, channels);
    ASSERT_EQ(info.frames, 4800);
    std::vector<float> samples(size_t(4800) * size_t(channels));
    EXPECT_EQ(sf_readf_float(f, samples.data(), 4800), 4800);
    sf_close(f);
    for (size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(samples[i], float(i % 1000) / 1000.0f) << i;
}

INSTANTIATE_TEST_SUITE_P(Channels, WavHeader, ::testing::Values(1, 2, 6),
                         [](const auto& info) { return std::to_string(info.param) + "ch"; });

}  // namespace
