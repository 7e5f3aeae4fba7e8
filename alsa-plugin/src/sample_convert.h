// SPDX-License-Identifier: MIT
// The application's samples to and from the ring's own: interleaved stereo
// 32-bit float, full scale 1.0.
//
// Formats: FLOAT_LE (passes unchanged), S16_LE (full scale 2^15), S24_LE (24
// bits in the low three bytes of a 32-bit container, 2^23), S24_3LE (three
// packed bytes, 2^23) and S32_LE (2^31), as the plug plugin and the relay's
// capture path scale them; every integer sample has an exact float except
// the low bits of S32 (the nearest float).
//
// Channels, playback (N to stereo): mono goes to both sides at full level;
// more channels fold down in ALSA's order (FL FR, then for 3: FC; 4: RL RR;
// 5: RL RR FC; 6: RL RR FC LFE; 7: RL RR FC LFE RC; 8: RL RR FC LFE SL SR)
// with the matrix of ITU-R BS.775: left = FL + 0.7071 FC + 0.7071 RL (+ 0.7071
// SL) + 0.5 RC, right likewise, LFE left out, then scaled so that each
// side's coefficients add up to 1 (a full-scale signal in every channel
// cannot clip). Capture (stereo to N): mono gets (L + R) / 2, the first two
// channels get L and R, the others silence.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

namespace velmora_alsa {

inline constexpr unsigned kMaxChannels = 8;

struct SampleLayout {
    snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT_LE;
    unsigned channels = 2;
    unsigned frame_bytes = 8;           // bytes of one application frame
    float left[kMaxChannels] = {1, 0};  // playback fold-down: weight of each channel in the left side
    float right[kMaxChannels] = {0, 1};
};

// The layout of `channels` (1..8) channels of `format`; false for a format
// or channel count the plugin does not take.
bool make_layout(snd_pcm_format_t format, unsigned channels, SampleLayout *out);

// n application frames into n stereo ring frames.
void to_stereo(const SampleLayout &l, const void *src, float *dst, uint32_t n);
// n stereo ring frames into n application frames, clamped to full scale.
void from_stereo(const SampleLayout &l, const float *src, void *dst, uint32_t n);

} // namespace velmora_alsa
