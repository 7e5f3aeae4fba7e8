// SPDX-License-Identifier: MIT
#include "rate_converter.h"

#include <speex/speex_resampler.h>

namespace velmora_alsa {

namespace {

constexpr int kQuality = 5;  // SPEEX_RESAMPLER_QUALITY_DESKTOP; see the header for the measurements
constexpr unsigned kChannels = 2;

} // namespace

RateConverter::~RateConverter() {
    if (state_) speex_resampler_destroy(state_);
}

bool RateConverter::configure(uint32_t in_rate, uint32_t out_rate) {
    if (state_ && in_rate == in_rate_ && out_rate == out_rate_) {
        reset();
        return true;
    }
    if (state_) speex_resampler_destroy(state_);
    state_ = nullptr;
    in_rate_ = in_rate;
    out_rate_ = out_rate;
    delay_in_ = 0;
    if (in_rate == out_rate) return true;
    int err = 0;
    state_ = speex_resampler_init(kChannels, in_rate, out_rate, kQuality, &err);
    if (!state_) return false;
    // Without skip_zeros the output would start with the filter's delay as
    // silence; with it, output frame j is the input at time j / out_rate, so
    // ring positions and the application's stay in proportion.
    speex_resampler_skip_zeros(state_);
    delay_in_ = static_cast<uint32_t>(speex_resampler_get_input_latency(state_));
    return true;
}

void RateConverter::reset() {
    if (!state_) return;
    speex_resampler_reset_mem(state_);
    speex_resampler_skip_zeros(state_);
}

uint32_t RateConverter::max_out(uint32_t in_frames) const {
    if (!state_) return in_frames;
    return static_cast<uint32_t>((uint64_t{in_frames} * out_rate_ + in_rate_ - 1) / in_rate_) + 2;
}

uint32_t RateConverter::process(const float *in, uint32_t in_frames, float *out, uint32_t out_cap, uint32_t *used) {
    if (!state_) {
        uint32_t n = in_frames < out_cap ? in_frames : out_cap;
        for (uint32_t i = 0; i < 2 * n; ++i) out[i] = in ? in[i] : 0.0f;
        *used = n;
        return n;
    }
    spx_uint32_t i = in_frames, o = out_cap;
    // NULL input is silence to speexdsp.
    speex_resampler_process_interleaved_float(state_, in, &i, out, &o);
    *used = i;
    return o;
}

} // namespace velmora_alsa
