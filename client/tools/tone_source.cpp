// SPDX-License-Identifier: MIT
// Sine tone and the length limit.
#include <algorithm>
#include <cmath>

#include "frame_source.h"

namespace velmora::play {

namespace {

// Produces stereo float frames behind the FrameSource interface. ToneSource computes a sine
// without end, and LimitedSource owns another source and passes its frames on until a set number
// is used up. The factory functions at the end create them.
class ToneSource final : public FrameSource {
public:
    // Radians per frame at 48000 frames a second: 480 Hz gives 2π/100, one cycle every 100 frames.
    ToneSource(double freq_hz, double level) : step_(2.0 * M_PI * freq_hz / 48000.0), level_(level) {}

    long read(float *frames, uint32_t max_frames) override {
        for (uint32_t i = 0; i < max_frames; ++i) {
            float v = static_cast<float>(level_ * std::sin(phase_));
            frames[2 * i] = v;
            frames[2 * i + 1] = v;
            phase_ += step_;
            if (phase_ >= 2.0 * M_PI) phase_ -= 2.0 * M_PI; // keep the phase precise over long runs
        }
        return max_frames;
    }

private:
    double phase_ = 0.0;
    double step_;
    double level_;
};

class LimitedSource final : public FrameSource {
public:
    LimitedSource(std::unique_ptr<FrameSource> inner, uint64_t max_frames)
        : inner_(std::move(inner)), left_(max_frames) {}

    long read(float *frames, uint32_t max_frames) override {
        if (left_ == 0) return 0;
        // The minimum is taken in 64 bits, so a large left_ isn't cut short. With 100 left and 256
        // wanted, 100 are asked for.
        uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(max_frames, left_));
        long n = inner_->read(frames, ask);
        // Frames actually delivered count, not those asked for.
        if (n > 0) left_ -= static_cast<uint64_t>(n);
        if (n == kFailed) error_ = inner_->error();
        return n;
    }

private:
    std::unique_ptr<FrameSource> inner_;
    uint64_t left_;
};

} // namespace

std::unique_ptr<FrameSource> make_tone_source(double freq_hz, double level) {
    return std::make_unique<ToneSource>(freq_hz, level);
}

std::unique_ptr<FrameSource> limit_source(std::unique_ptr<FrameSource> inner, uint64_t max_frames) {
    return std::make_unique<LimitedSource>(std::move(inner), max_frames);
}

} // namespace velmora::play
