// SPDX-License-Identifier: MIT
// The capture stream's sample layout as one snapshot, and the conversion of a
// captured frame to the stereo float pair that the in rings and the FIFO
// resampler take. Real-time safe (inline, no state).
#pragma once

#include <aaudio/AAudio.h>
#include <cstdint>

namespace relay {

struct capture_format {
    int32_t rate;      // Hz, at least 1
    int32_t channels;  // samples per frame, at least 1
    int32_t format;    // AAUDIO_FORMAT_PCM_I16 = signed 16-bit, anything else = 32-bit float
};

// Frame j of interleaved `audio`: 16-bit samples divided by 32768, float taken
// as is; a mono stream gives the same sample to both sides, channels after the
// second are ignored. Nothing is clamped.
/* data callback */
inline void capture_frame(const void* audio, uint32_t j, const capture_format& f, float* left, float* right) {
    const uint32_t ch = static_cast<uint32_t>(f.channels);
    const size_t first = static_cast<size_t>(j) * ch;
    if (f.format == AAUDIO_FORMAT_PCM_I16) {
        const int16_t* s = static_cast<const int16_t*>(audio);
        *left = static_cast<float>(s[first]) / 32768.0f;
        *right = ch >= 2 ? static_cast<float>(s[first + 1]) / 32768.0f : *left;
    } else {
        const float* s = static_cast<const float*>(audio);
        *left = s[first];
        *right = ch >= 2 ? s[first + 1] : *left;
    }
}

}  // namespace relay
