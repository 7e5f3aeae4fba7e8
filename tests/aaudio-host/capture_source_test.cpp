// SPDX-License-Identifier: MIT
// What real-time input streams capture (AAUDIO_HOST_CAPTURE) and what the
// AAUDIO_HOST_CAPTURE_* variables grant them.
#include "stream_helpers.h"

#include <aaudio/AAudio.h>

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unistd.h>
#include <vector>

using aaudio_test::open_stream;
using aaudio_test::OpenResult;
using aaudio_test::wait_until;

namespace {

// Collects the first `want` frames an input stream captured, as float.
struct Collector {
    // Capture() sets this before it starts the stream. Left at 0, the very first callback would
    // set `full` with no sample stored.
    size_t want_samples = 0;
    std::mutex mu;  // test-only: the callback shares `samples` with the test thread
    std::vector<float> samples;
    std::vector<int32_t> callback_sizes;
    std::atomic<bool> full{false};

    // Converts by the format and channel count the stream reports, not by what was asked for,
    // since the variables can change both. Once enough samples are in it still returns CONTINUE,
    // so callback_sizes goes on growing until the stream is closed.
    static aaudio_data_callback_result_t cb(AAudioStream* s, void* user, void* data, int32_t n) {
        auto* self = static_cast<Collector*>(user);
        std::lock_guard<std::mutex> g(self->mu);
        int32_t ch = AAudioStream_getChannelCount(s);
        bool i16 = AAudioStream_getFormat(s) == AAUDIO_FORMAT_PCM_I16;
        self->callback_sizes.push_back(n);
        for (int32_t k = 0; k < n * ch && self->samples.size() < self->want_samples; ++k)
            self->samples.push_back(i16 ? static_cast<const int16_t*>(data)[k] / 32768.0f
                                        : static_cast<const float*>(data)[k]);
        // Set only after the last wanted sample is stored, because capture() takes it as the sign
        // that it may close the stream.
        if (self->samples.size() >= self->want_samples) self->full = true;
        return AAUDIO_CALLBACK_RESULT_CONTINUE;
    }
};

// Sets environment variables for one test. The destructor also runs when a failed ASSERT leaves
// the test early, so a capture setting does not leak into the next one. It unsets the names and
// does not bring back earlier values.
struct ScopedEnv {
    std::vector<std::string> names;
    void set(const char* name, const std::string& value) {
        setenv(name, value.c_str(), 1);
        names.push_back(name);
    }
    ~ScopedEnv() {
        for (auto& n : names) unsetenv(n.c_str());
    }
};

// Channels and format are only requests here; the stream may be granted others. The collector is
// handed over as a raw pointer and must outlive the stream.
OpenResult open_input(Collector* c, int32_t channels, aaudio_format_t format) {
    return open_stream([&](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setDirection(b, AAUDIO_DIRECTION_INPUT);
        AAudioStreamBuilder_setSampleRate(b, 48000);
        AAudioStreamBuilder_setChannelCount(b, channels);
        AAudioStreamBuilder_setFormat(b, format);
        AAudioStreamBuilder_setDataCallback(b, Collector::cb, c);
    });
}

// Runs the stream until the collector is full and closes it before returning, so the tests can
// then read the samples without taking the lock.
void capture(Collector* c, const OpenResult& o, size_t frames) {
    // Counted with the granted channels: 320 frames of a stream granted one channel are 320
    // samples, even if two were asked for.
    c->want_samples = frames * AAudioStream_getChannelCount(o.stream);
    ASSERT_EQ(AAudioStream_requestStart(o.stream), AAUDIO_OK);
    ASSERT_TRUE(wait_until([&] { return c->full.load(); }));
    ASSERT_EQ(AAudioStream_close(o.stream), AAUDIO_OK);
}

TEST(CaptureSource, SilenceByDefault) {
    Collector c;
    OpenResult o = open_input(&c, 2, AAUDIO_FORMAT_PCM_FLOAT);
    ASSERT_EQ(o.result, AAUDIO_OK);
    // 960 frames of two channels make 1920 samples, 20 ms at 48000 Hz.
    capture(&c, o, 960);
    for (float v : c.samples) ASSERT_EQ(v, 0.0f);
}

TEST(CaptureSource, ToneIsASineOfHalfAmplitudeInEveryChannel) {
    ScopedEnv env;
    env.set("AAUDIO_HOST_CAPTURE", "tone:1000");
    Collector c;
    OpenResult o = open_input(&c, 2, AAUDIO_FORMAT_PCM_FLOAT);
    ASSERT_EQ(o.result, AAUDIO_OK);
    capture(&c, o, 4800);  // 100 ms: 100 periods of 1 kHz
    float peak = 0;
    int rising = 0;
    for (size_t f = 0; f < 4800; ++f) {
        // Both channels must carry the very same value, so the comparison is exact.
        ASSERT_EQ(c.samples[2 * f], c.samples[2 * f + 1]) << f;
        peak = std::max(peak, std::fabs(c.samples[2 * f]));
        // A step from below zero to zero or above happens once per period. Frame 0 has no
        // predecessor and is skipped, so a tone starting at zero loses its first crossing; the
        // tolerance of 1 below allows for that.
        if (f && c.samples[2 * (f - 1)] < 0 && c.samples[2 * f] >= 0) ++rising;
    }
    EXPECT_NEAR(peak, 0.5f, 0.01f);
    EXPECT_NEAR(rising, 100, 1);
    for (int32_t n : c.callback_sizes) EXPECT_EQ(n, 192);
}

TEST(CaptureSource, WavFileIsLoopedFromItsFirstFrameAndConverted) {
    // A mono 16-bit file of 1000 frames holding a ramp.
    char path[] = "/tmp/aaudio-capture-XXXXXX.wav";
    // The 4 is the length of ".wav", which tells mkstemps that the X characters end before the
    // suffix.
    int fd = mkstemps(path, 4);
    ASSERT_GE(fd, 0);
    close(fd);
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path, SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    std::vector<short> ramp(1000);
    // Runs from -15000 up to 14970 in steps of 30. No value repeats within the file, so a skipped
    // or doubled frame shows up.
    for (int k = 0; k < 1000; ++k) ramp[k] = static_cast<short>(k * 30 - 15000);
    ASSERT_EQ(sf_write_short(f, ramp.data(), 1000), 1000);
    sf_close(f);

    ScopedEnv env;
    env.set("AAUDIO_HOST_CAPTURE", std::string("wav:") + path);
    Collector c;
    OpenResult o = open_input(&c, 2, AAUDIO_FORMAT_PCM_I16);
    ASSERT_EQ(o.result, AAUDIO_OK);
    // 2500 frames are two whole passes over the file and half of a third, so the wrap is crossed
    // at frames 1000 and 2000.
    capture(&c, o, 2500);
    unlink(path);
    for (size_t frame = 0; frame < 2500; ++frame) {
        // Frame 1000 is expected to be ramp[0] again, -15000 / 32768. The collector divides by the
        // same number, so the floats can be compared exactly.
        float want = ramp[frame % 1000] / 32768.0f;
        ASSERT_EQ(c.samples[2 * frame], want) << frame;
        ASSERT_EQ(c.samples[2 * frame + 1], want) << frame;
    }
}

TEST(CaptureSource, CaptureVariablesOverrideWhatInputStreamsAreGranted) {
    ScopedEnv env;
    env.set("AAUDIO_HOST_CAPTURE_RATE", "16000");
    env.set("AAUDIO_HOST_CAPTURE_CHANNELS", "1");
    env.set("AAUDIO_HOST_CAPTURE_FORMAT", "i16");
    // Unlike the three variables above, this one is not limited to capture: the output stream
    // opened below gets bursts of 160 too.
    env.set("AAUDIO_HOST_BURST", "160");
    Collector c;
    OpenResult in = open_input(&c, 2, AAUDIO_FORMAT_PCM_FLOAT);
    ASSERT_EQ(in.result, AAUDIO_OK);
    EXPECT_EQ(AAudioStream_getSampleRate(in.stream), 16000);
    EXPECT_EQ(AAudioStream_getChannelCount(in.stream), 1);
    EXPECT_EQ(AAudioStream_getFormat(in.stream), AAUDIO_FORMAT_PCM_I16);
    EXPECT_EQ(AAudioStream_getFramesPerBurst(in.stream), 160);
    capture(&c, in, 320);
    for (int32_t n : c.callback_sizes) EXPECT_EQ(n, 160);

    // Opened with the same variables still set, to show that rate, channels and format of an
    // output stream are left alone. The channel count is not set, so 2 is the default.
    OpenResult out = open_stream([](AAudioStreamBuilder* b) {
        AAudioStreamBuilder_setSampleRate(b, 48000);
        AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_FLOAT);
    });
    ASSERT_EQ(out.result, AAUDIO_OK);
    EXPECT_EQ(AAudioStream_getSampleRate(out.stream), 48000);
    EXPECT_EQ(AAudioStream_getChannelCount(out.stream), 2);
    EXPECT_EQ(AAudioStream_getFormat(out.stream), AAUDIO_FORMAT_PCM_FLOAT);
    EXPECT_EQ(AAudioStream_getFramesPerBurst(out.stream), 160);
    EXPECT_EQ(AAudioStream_close(out.stream), AAUDIO_OK);
}

}  // namespace
