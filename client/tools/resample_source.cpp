// SPDX-License-Identifier: MIT
// Stereo float frames at any rate made 48000 Hz with libsoxr, the tail the
// resampler holds flushed at the end so that nothing of the input is lost.
#include <soxr.h>

#include <vector>

#include "frame_source.h"

namespace velmora::play {

namespace {

constexpr int32_t kRate = 48000;
constexpr uint32_t kChunkFrames = 4096; // input frames taken from the inner source at once

class ResampleSource final : public FrameSource {
public:
    ResampleSource(std::unique_ptr<FrameSource> inner, soxr_t resampler)
        : inner_(std::move(inner)), resampler_(resampler), in_(std::size_t{kChunkFrames} * 2) {}
    ~ResampleSource() override { soxr_delete(resampler_); }

    long read(float *frames, uint32_t max_frames) override {
        for (;;) {
            if (pending_ == 0 && !input_done_) {
                long n = inner_->read(in_.data(), kChunkFrames);
                if (n == kFailed) error_ = inner_->error();
                if (n < 0) return n;
                if (n == 0) input_done_ = true;
                pending_ = static_cast<std::size_t>(n);
                offset_ = 0;
            }
            size_t used = 0, made = 0;
            // With the input done, a null input asks soxr to flush what it holds.
            const float *in = input_done_ ? nullptr : in_.data() + offset_ * 2;
            soxr_error_t e = soxr_process(resampler_, in, pending_, &used, frames, max_frames, &made);
            if (e) {
                error_ = std::string("resampling: ") + e;
                return kFailed;
            }
            offset_ += used;
            pending_ -= used;
            if (made > 0) return static_cast<long>(made);
            if (input_done_) return 0;
        }
    }

private:
    std::unique_ptr<FrameSource> inner_;
    soxr_t resampler_;
    std::vector<float> in_;
    std::size_t pending_ = 0; // in_ frames not yet taken by the resampler
    std::size_t offset_ = 0;
    bool input_done_ = false;
};

} // namespace

std::unique_ptr<FrameSource> resample_to_48k(std::unique_ptr<FrameSource> inner, int32_t rate,
                                             std::string *error) {
    if (rate == kRate) return inner;
    soxr_error_t e = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    soxr_t resampler = soxr_create(rate, kRate, 2, &e, &io, &q, nullptr);
    if (e || !resampler) {
        *error = "cannot convert " + std::to_string(rate) + " Hz to 48000 Hz: " + (e ? e : "soxr_create failed");
        if (resampler) soxr_delete(resampler);
        return nullptr;
    }
    return std::make_unique<ResampleSource>(std::move(inner), resampler);
}

} // namespace velmora::play
