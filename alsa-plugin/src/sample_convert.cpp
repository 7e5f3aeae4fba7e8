#include "sample_convert.h"

#include <cmath>
#include <cstring>

namespace velmora_alsa {

unsigned frame_bytes(snd_pcm_format_t format) {
    return format == SND_PCM_FORMAT_S16_LE ? 4 : 8;
}

void to_float(snd_pcm_format_t format, const void *src, float *dst, uint32_t n) {
    const size_t samples = size_t{n} * 2;
    if (format == SND_PCM_FORMAT_S16_LE) {
        const auto *s = static_cast<const int16_t *>(src);
        for (size_t i = 0; i < samples; ++i) dst[i] = static_cast<float>(s[i]) * (1.0f / 32768.0f);
    } else if (format == SND_PCM_FORMAT_S32_LE) {
        const auto *s = static_cast<const int32_t *>(src);
        for (size_t i = 0; i < samples; ++i) dst[i] = static_cast<float>(static_cast<double>(s[i]) / 2147483648.0);
    } else {
        std::memcpy(dst, src, samples * sizeof(float));
    }
}

void from_float(snd_pcm_format_t format, const float *src, void *dst, uint32_t n) {
    const size_t samples = size_t{n} * 2;
    if (format == SND_PCM_FORMAT_S16_LE) {
        auto *d = static_cast<int16_t *>(dst);
        for (size_t i = 0; i < samples; ++i) {
            double v = std::isnan(src[i]) ? 0.0 : std::nearbyint(static_cast<double>(src[i]) * 32768.0);
            d[i] = static_cast<int16_t>(v > 32767.0 ? 32767.0 : v < -32768.0 ? -32768.0 : v);
        }
    } else if (format == SND_PCM_FORMAT_S32_LE) {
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
