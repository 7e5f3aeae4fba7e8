// velmora-rec's writer: frames at the file's rate go in unchanged; frames at
// another rate, or at a rate that changes while recording, are converted so
// that the file stays one continuous signal at its own rate.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "process.h"
#include "rec_writer.h"

namespace {

using velmora::rec::RecWriter;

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
    ASSERT_TRUE(w.open(path(), 48000, 1000, &error)) << error;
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
    ASSERT_TRUE(w.open(path(), 48000, 1000000, &error)) << error;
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
    EXPECT_FALSE(w.open(dir_.file("missing/dir/out.wav"), 48000, 10, &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
}

}  // namespace
