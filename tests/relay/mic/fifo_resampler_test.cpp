// SPDX-License-Identifier: MIT
// The FIFO resampling step against a reference written here from the stated
// arithmetic (truncation toward zero, the two fused multiply-adds in float64,
// the clamp, the float32 fused rounding), block after block.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "mic/fifo_resampler.h"

namespace {

using relay::capture_format;
using relay::fifo_feeder;

constexpr uint32_t kBufferSamples = 96000;

struct Frame {
    float l, r;
};

// v to a FIFO sample: clamped, times 32767 with a half added away from zero
// in one float32 fused multiply-add, truncated.
int16_t to_s16(float v) {
    v = std::fmin(std::fmax(v, -1.0f), 1.0f);
    return static_cast<int16_t>(std::trunc(std::fmaf(v, 32767.0f, std::signbit(v) ? -0.5f : 0.5f)));
}

// The average of a frame's channels: their float32 sum, halved.
float halved_sum(const Frame& x) { return static_cast<float>(static_cast<double>(x.l + x.r) * 0.5); }

// The reference resampler: state carried between blocks, and what one block
// adds to the buffer when `room` samples fit.
struct Reference {
    double pos = 0.0;
    Frame last{0.0f, 0.0f};

    std::vector<int16_t> block(const std::vector<Frame>& in, int32_t rate, uint32_t room) {
        std::vector<int16_t> out;
        const double step = static_cast<double>(rate) / 48000.0;
        const double n = static_cast<double>(in.size());
        double p = pos;
        while (p < n && out.size() < room) {
            const double whole = std::trunc(p);
            const long m = static_cast<long>(whole);
            Frame a, b;
            if (m < 0) {
                a = last;
                b = in[0];
            } else {
                a = in[static_cast<size_t>(m)];
                b = static_cast<size_t>(m) + 1 < in.size() ? in[static_cast<size_t>(m) + 1] : a;
            }
            const float sa = a.l + a.r;
            const float sb = b.l + b.r;
            const double da = sa, db = sb;
            const double t = std::fma(db, 0.5, da * -0.5);
            out.push_back(to_s16(static_cast<float>(std::fma(da, 0.5, (p - whole) * t))));
            p += step;
        }
        pos = std::fmax(p - n, -1.0);
        last = in.back();
        return out;
    }
};

// A feeder record that holds the consumer, as the feeder thread leaves it.
class FifoResampler : public ::testing::Test {
protected:
    void SetUp() override {
        buffer_.assign(kBufferSamples, 0);
        f_.buffer = buffer_.data();
        f_.mic_held.store(1);
    }
    // Runs the step on float stereo frames; returns the samples it stored.
    std::vector<int16_t> step(const std::vector<Frame>& in, int32_t rate) {
        std::vector<float> interleaved;
        for (const Frame& x : in) {
            interleaved.push_back(x.l);
            interleaved.push_back(x.r);
        }
        return run(interleaved.data(), static_cast<uint32_t>(in.size()), capture_format{rate, 2, AAUDIO_FORMAT_PCM_FLOAT});
    }
    std::vector<int16_t> run(const void* audio, uint32_t n, const capture_format& fmt) {
        const uint32_t w = f_.write_pos.load();
        relay::fifo_resample_step(&f_, audio, n, fmt);
        std::vector<int16_t> got;
        for (uint32_t k = w; k != f_.write_pos.load(); ++k) got.push_back(buffer_[k % kBufferSamples]);
        return got;
    }
    // The consumer has taken everything so far.
    void drain() { f_.read_pos.store(f_.write_pos.load()); }

    std::vector<int16_t> buffer_;
    fifo_feeder f_;
};

// Frames that cover the whole range, signs and both channels differing.
std::vector<Frame> wave(size_t n, uint32_t seed) {
    std::vector<Frame> in(n);
    for (size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i + seed);
        in[i] = {static_cast<float>(0.9 * std::sin(x * 0.37)), static_cast<float>(0.7 * std::cos(x * 0.11 + 1.0))};
    }
    return in;
}

TEST_F(FifoResampler, At48000EverySampleIsTheHalvedSumOfItsFrame) {
    Reference ref;
    const std::vector<Frame> in = wave(192, 3);
    const std::vector<int16_t> got = step(in, 48000);
    ASSERT_EQ(got.size(), 192u);
    EXPECT_EQ(got, ref.block(in, 48000, kBufferSamples));
    for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(got[i], to_s16(halved_sum(in[i]))) << "frame " << i;
    EXPECT_EQ(f_.pos, 0.0);
}

TEST_F(FifoResampler, At96000EveryOtherFrameAndPosBackToZero) {
    Reference ref;
    for (uint32_t block = 0; block < 3; ++block) {
        SCOPED_TRACE(block);
        const std::vector<Frame> in = wave(192, block * 192);
        const std::vector<int16_t> got = step(in, 96000);
        ASSERT_EQ(got.size(), 96u);
        EXPECT_EQ(got, ref.block(in, 96000, kBufferSamples));
        for (size_t k = 0; k < got.size(); ++k) ASSERT_EQ(got[k], to_s16(halved_sum(in[2 * k]))) << "sample " << k;
        EXPECT_EQ(f_.pos, 0.0);
        drain();
    }
}

TEST_F(FifoResampler, At44100AcrossBlocksCarriesPosAndTheLastFrameAndFloorsAtMinusOne) {
    Reference ref;
    struct Block {
        uint32_t frames;
        uint32_t room;  // free samples in the buffer before the block
    };
    // The third block finds the buffer nearly full: it stops early and leaves
    // pos far below -1, floored; the next block starts from the last frame.
    const std::vector<Block> blocks = {{192, kBufferSamples}, {192, kBufferSamples}, {192, 40},
                                       {192, kBufferSamples}, {97, kBufferSamples},  {1, kBufferSamples},
                                       {192, 3},              {192, kBufferSamples}};
    uint32_t seed = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        SCOPED_TRACE(testing::Message() << "block " << b);
        // Leave exactly `room` free slots.
        f_.read_pos.store(f_.write_pos.load() + blocks[b].room - kBufferSamples);
        const std::vector<Frame> in = wave(blocks[b].frames, seed);
        seed += blocks[b].frames;
        const std::vector<int16_t> want = ref.block(in, 44100, blocks[b].room);
        const std::vector<int16_t> got = step(in, 44100);
        ASSERT_EQ(got, want);
        ASSERT_EQ(f_.pos, ref.pos);
        EXPECT_EQ(f_.last_left, in.back().l);
        EXPECT_EQ(f_.last_right, in.back().r);
        if (b == 2) {
            EXPECT_EQ(f_.pos, -1.0);
        }
    }
}

TEST_F(FifoResampler, ValuesRoundHalfAwayAndClampToPlusMinus32767) {
    struct Case {
        float l, r;
        int16_t want;
    };
    const std::vector<Case> cases = {
        {1.0f, 1.0f, 32767},    {-1.0f, -1.0f, -32767}, {0.5f, 0.5f, 16384},  {-0.5f, -0.5f, -16384},
        {1.5f, 1.0f, 32767},    {-3.0f, -0.5f, -32767}, {1.0f, -1.0f, 0},     {0.0f, 0.0f, 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.l << "," << k.r);
        const std::vector<int16_t> got = step({{k.l, k.r}}, 48000);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0], k.want);
        drain();
    }
}

TEST_F(FifoResampler, MonoAnd16BitInputAreConvertedFirst) {
    struct Case {
        const char* name;
        int32_t channels;
        aaudio_format_t format;
    };
    const uint32_t n = 192;
    for (const Case& k : {Case{"float mono", 1, AAUDIO_FORMAT_PCM_FLOAT}, Case{"i16 stereo", 2, AAUDIO_FORMAT_PCM_I16},
                          Case{"i16 mono", 1, AAUDIO_FORMAT_PCM_I16}, Case{"i16 3ch", 3, AAUDIO_FORMAT_PCM_I16}}) {
        for (int32_t rate : {48000, 44100}) {
            SCOPED_TRACE(testing::Message() << k.name << " " << rate);
            f_.pos = 0.0;
            Reference ref;
            std::vector<Frame> as_float(n);
            std::vector<float> f32;
            std::vector<int16_t> i16;
            for (uint32_t i = 0; i < n; ++i) {
                for (int32_t c = 0; c < k.channels; ++c) {
                    const int v = static_cast<int>((i * 2654435761u + static_cast<uint32_t>(c) * 40503u) % 65536u) - 32768;
                    i16.push_back(static_cast<int16_t>(v));
                    f32.push_back(static_cast<float>(v) / 40000.0f);
                }
                const size_t first = static_cast<size_t>(i) * static_cast<size_t>(k.channels);
                if (k.format == AAUDIO_FORMAT_PCM_I16) {
                    const float l = static_cast<float>(i16[first]) / 32768.0f;
                    as_float[i] = {l, k.channels >= 2 ? static_cast<float>(i16[first + 1]) / 32768.0f : l};
                } else {
                    as_float[i] = {f32[first], k.channels >= 2 ? f32[first + 1] : f32[first]};
                }
            }
            const void* audio = k.format == AAUDIO_FORMAT_PCM_I16 ? static_cast<const void*>(i16.data()) : f32.data();
            const std::vector<int16_t> got = run(audio, n, capture_format{rate, k.channels, k.format});
            EXPECT_EQ(got, ref.block(as_float, rate, kBufferSamples));
            drain();
        }
    }
}

TEST_F(FifoResampler, ZeroFramesOrNoConsumerLeaveEverythingUntouched) {
    step(wave(100, 0), 44100);  // some state to keep
    drain();
    const double pos = f_.pos;
    const uint32_t w = f_.write_pos.load(), wake = f_.wake_seq.load();
    const float last_left = f_.last_left;

    EXPECT_TRUE(run(nullptr, 0, capture_format{44100, 2, AAUDIO_FORMAT_PCM_FLOAT}).empty());
    f_.mic_held.store(0);
    EXPECT_TRUE(step(wave(192, 5), 44100).empty());
    EXPECT_EQ(f_.pos, pos);
    EXPECT_EQ(f_.write_pos.load(), w);
    EXPECT_EQ(f_.wake_seq.load(), wake);
    EXPECT_EQ(f_.last_left, last_left);
}

TEST_F(FifoResampler, FullBufferDropsTheBlockButStillCarriesAndWakes) {
    f_.read_pos.store(f_.write_pos.load() - kBufferSamples);  // nothing taken out: full
    const uint32_t w = f_.write_pos.load(), wake = f_.wake_seq.load();
    const std::vector<Frame> in = wave(192, 9);
    EXPECT_TRUE(step(in, 48000).empty());
    EXPECT_EQ(f_.write_pos.load(), w);
    EXPECT_EQ(f_.wake_seq.load(), wake + 1);
    EXPECT_EQ(f_.pos, -1.0);
    EXPECT_EQ(f_.last_left, in.back().l);

    // With room again the next block begins at the dropped block's last frame.
    drain();
    const std::vector<Frame> next = wave(192, 201);
    const std::vector<int16_t> got = step(next, 48000);
    ASSERT_EQ(got.size(), 193u);
    EXPECT_EQ(got[0], to_s16(halved_sum(in.back())));
}

TEST_F(FifoResampler, TakingTheConsumerRestartsAtPosZero) {
    f_.pos = -1.0;
    f_.restart.store(1);
    const std::vector<Frame> in = wave(192, 0);
    Reference ref;  // pos 0.0
    EXPECT_EQ(step(in, 44100), ref.block(in, 44100, kBufferSamples));
    EXPECT_EQ(f_.restart.load(), 0);
}

}  // namespace
