// SPDX-License-Identifier: MIT
#include "sample_convert.h"

#include <cmath>
#include <cstring>

namespace velmora_alsa {

void to_float(snd_pcm_format_t format, const void *src, float *dst, uint32_t n) {
    const size_t samples = size_t{n} * 2;
    if (format == SND_PCM_FORMAT_S32_LE) {
        const auto *s = static_cast<const int32_t *>(src);
        for (size_t i = 0; i < samples; ++i) dst[i] = static_cast<float>(static_cast<double>(s[i]) / 2147483648.0);
    } else {
        std::memcpy(dst, src, samples * sizeof(float));
    }
}

void from_float(snd_pcm_format_t format, const float *src, void *dst, uint32_t n) {
    const size_t samples = size_t{n} * 2;
    if (format == SND_PCM_FORMAT_S32_LE) {
        auto *d = static_cast<int32_t *>(dst);
        for (size_t i = 0; i < samples; ++i) {
            double v = std::isnan(src[i]) ? 0.0 : std::nearbyint(static_cast<double>(src[i]) * 2147483648.0);
            d[i] = static_cast<int32_t>(v > 2147483647.0 ? 2147483647.0 : v < -2147483648.0 ? -2147483648.0 : v);
        }
    } else {
        std::memcpy(dst, src, samples * sizeof(float));
    }
}

} // namespace velmora_alsa
