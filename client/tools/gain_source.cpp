// SPDX-License-Identifier: MIT
// --level and --volume over a file or raw input.
#include "frame_source.h"

namespace velmora::play {

namespace {

class GainSource final : public FrameSource {
public:
    GainSource(std::unique_ptr<FrameSource> inner, double gain) : inner_(std::move(inner)), gain_(float(gain)) {}

    long read(float *frames, uint32_t max_frames) override {
        long n = inner_->read(frames, max_frames);
        if (n == kFailed) error_ = inner_->error();
        // At the end and for the negative codes 2 * n is not above 0, so the buffer stays
        // untouched and n passes through. Three frames scale six floats.
        for (long i = 0; i < 2 * n; ++i) frames[i] *= gain_;
        return n;
    }

private:
    std::unique_ptr<FrameSource> inner_;
    float gain_;
};

} // namespace

std::unique_ptr<FrameSource> gain_source(std::unique_ptr<FrameSource> inner, double gain) {
    // Unit gain, the default for files and raw input, adds no wrapper.
    if (gain == 1.0) return inner;
    return std::make_unique<GainSource>(std::move(inner), gain);
}

} // namespace velmora::play
