// SPDX-License-Identifier: MIT
// A tone played into the sink arrives in the AAudio stream (the host engine's
// WAV of the stream) at its frequency and level, for both sink formats.
#include "pa_daemon.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace pa_test;

namespace {

constexpr double kPi = 3.14159265358979323846;

// Magnitude of the DFT of one channel at `hz`, normalised so that a sine of
// peak amplitude A gives A.
double magnitude_at(const std::vector<float>& x, int channels, int channel, size_t first, size_t frames,
                    double hz, int rate) {
    double re = 0, im = 0;
    for (size_t i = 0; i < frames; ++i) {
        double v = x[(first + i) * channels + channel];
        double ph = 2 * kPi * hz * static_cast<double>(i) / rate;
        re += v * std::cos(ph);
        im -= v * std::sin(ph);
    }
    return 2 * std::sqrt(re * re + im * im) / static_cast<double>(frames);
}

struct AudioCase {
    const char* daemon_format;
    const char* stream_format;
};

class Audio : public ::testing::TestWithParam<AudioCase> {};

TEST_P(Audio, ToneArrivesAtItsFrequencyAndLevel) {
    constexpr double kHz = 1000, kAmplitude = 0.5, kSeconds = 2;
    constexpr int kRate = 48000;
    DaemonConfig config;
    config.sample_format = GetParam().daemon_format;
    config.sample_rate = kRate;
    Daemon daemon(config);
    std::string why;
    ASSERT_TRUE(daemon.start(&why)) << why;
    int module = daemon.load_module("module-quillon-sink");
    ASSERT_GE(module, 0) << daemon.log();
    std::vector<EngineStream> streams = daemon.engine_streams();
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_EQ(streams[0].format, GetParam().stream_format);
    int id = streams[0].id;

    std::string tone = daemon.dir() + "/tone.wav";
    ASSERT_TRUE(make_tone(tone, kHz, kAmplitude, kSeconds, kRate));
    test_support::RunResult played = daemon.paplay("AAudioSink", tone);
    ASSERT_EQ(played.code, 0) << played.err;
    // Unloading closes the stream, which completes its WAV.
    ASSERT_TRUE(daemon.unload_module(module));

    std::vector<float> samples;
    int channels = 0, rate = 0;
    ASSERT_TRUE(test_support::read_wav(daemon.wav_path(id), &samples, &channels, &rate));
    ASSERT_EQ(channels, 2);
    ASSERT_EQ(rate, kRate);

    // The tone's stretch: from the first to the last sample above a floor.
    size_t frames = samples.size() / 2, first = frames, last = 0;
    for (size_t i = 0; i < frames; ++i) {
        if (std::fabs(samples[2 * i]) > 0.05f) {
            first = std::min(first, i);
            last = i;
        }
    }
    ASSERT_LT(first, last) << "no tone in the stream";
    EXPECT_GE(static_cast<double>(last - first) / kRate, 0.9 * kSeconds);

    // Half a second from its middle: the peak is at the tone's frequency and
    // has its amplitude, in both channels.
    size_t window = kRate / 2, start = (first + last) / 2 - window / 2;
    for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE("channel " + std::to_string(ch));
        double at = magnitude_at(samples, 2, ch, start, window, kHz, kRate);
        EXPECT_NEAR(at, kAmplitude, 0.02 * kAmplitude);
        for (double off : {-20.0, -4.0, 4.0, 20.0})
            EXPECT_LT(magnitude_at(samples, 2, ch, start, window, kHz + off, kRate), 0.1 * at) << off << " Hz off";
        double sum = 0;
        for (size_t i = 0; i < window; ++i) sum += double(samples[(start + i) * 2 + ch]) * samples[(start + i) * 2 + ch];
        EXPECT_NEAR(std::sqrt(sum / window), kAmplitude / std::sqrt(2.0), 0.02 * kAmplitude);
    }
    EXPECT_TRUE(daemon.stop());
}

INSTANTIATE_TEST_SUITE_P(Cases, Audio,
                         ::testing::Values(AudioCase{"s16le", "i16"}, AudioCase{"float32le", "float"}),
                         [](const auto& info) { return std::string(info.param.daemon_format); });

}  // namespace
