// SPDX-License-Identifier: MIT
// The sample format the plugin takes besides the ring's own float: signed
// 32 bit, converted on the way into and out of the ring. Full scale is
// 2^31 = 1.0, as the plug plugin and the relay's capture path treat it.
// Both are 8 bytes a stereo frame, like a ring frame.
#pragma once

#include <alsa/asoundlib.h>

#include <cstdint>

namespace velmora_alsa {

// n stereo frames from the application's format (FLOAT_LE or S32_LE) into
// ring floats.
void to_float(snd_pcm_format_t format, const void *src, float *dst, uint32_t n);
// n stereo frames of ring floats into the application's format, clamped.
void from_float(snd_pcm_format_t format, const float *src, void *dst, uint32_t n);

} // namespace velmora_alsa
