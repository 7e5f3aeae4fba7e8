// SPDX-License-Identifier: MIT
// Sample-rate conversion of interleaved stereo float frames between the
// application's rate and the relay's (48000 Hz out; the capture rate in),
// with speexdsp's resampler at quality 5.
//
// Why speexdsp and this quality (benchmarks/resampler prints the figures):
// its output follows its input frame by frame, with a fixed delay (43
// frames at 48000 Hz from 44100 Hz, 240 from 8000 Hz), so what the relay
// has to play is known at every transfer. libsoxr, eight times cheaper, works
// in blocks: it holds back 300 to 5000 frames at times (7 to 110 ms), which
// the ring and the pointer would have to absorb, and its delay from 8000 Hz
// is 43 ms. Quality 5 is flat over the audible band (within 0.001 dB to 20
// kHz at 44.1 kHz) with aliasing and imaging 105 dB down, for about 4 ms of
// CPU per second of stereo audio at 44.1 kHz on this machine's x86-64 cores;
// quality 8 costs twice that for nothing measurable, 10 four times for 129 dB.
//
// The ratio is exact (speexdsp reduces in/out to a fraction), so the pitch is.
// Everything is allocated by configure() (hw_params, prepare); process() and
// reset() allocate nothing. One thread at a time.
#pragma once

#include <cstdint>

struct SpeexResamplerState_;

namespace velmora_alsa {

class RateConverter {
public:
    RateConverter() = default;
    RateConverter(const RateConverter &) = delete;
    RateConverter &operator=(const RateConverter &) = delete;
    ~RateConverter();

    // From in_rate to out_rate Hz; equal rates pass frames through
    // unchanged. Returns false when out of memory (nothing converts then).
    bool configure(uint32_t in_rate, uint32_t out_rate);
    bool converting() const { return state_ != nullptr; }
    uint32_t in_rate() const { return in_rate_; }
    uint32_t out_rate() const { return out_rate_; }

    // Forgets the frames it holds; the next output is the next input's.
    void reset();

    // Converts up to in_frames frames of `in` (nullptr: silence) into at
    // most out_cap frames of `out`; *used gets the input frames taken.
    // Returns the frames written. With out_cap >= max_out(in_frames) every
    // input frame is taken.
    uint32_t process(const float *in, uint32_t in_frames, float *out, uint32_t out_cap, uint32_t *used);

    // The most output frames `in_frames` input frames can give.
    uint32_t max_out(uint32_t in_frames) const;

    // Input frames it holds at any time (its filter's delay): what has gone
    // in and not yet come out, in input frames.
    uint32_t delay_in() const { return delay_in_; }

private:
    SpeexResamplerState_ *state_ = nullptr;
    uint32_t in_rate_ = 0, out_rate_ = 0, delay_in_ = 0;
};

} // namespace velmora_alsa
