// SPDX-License-Identifier: MIT
#include "sample_convert.h"

#include <cmath>
#include <cstring>

namespace velmora_alsa {

namespace {

// Converts sample frames between the application's format and channel count and interleaved stereo
// float. make_layout runs first: it rejects what cannot be converted and otherwise records the
// frame size and one left and one right weight per channel. to_stereo then mixes every channel
// down through those weights, while from_stereo ignores them and fills the first two channels, or
// averages both sides into one. Both go through load and store for single samples, except stereo
// float, which is copied whole. No state is kept between calls beyond the layout the caller passes
// in.
enum Position { FL, FR, FC, LFE, RL, RR, RC, SL, SR };

// ALSA's channel order for each count (see the header).
const Position kOrder[kMaxChannels + 1][kMaxChannels] = {
    {},
    {FC},
    {FL, FR},
    {FL, FR, FC},
    {FL, FR, RL, RR},
    {FL, FR, RL, RR, FC},
    {FL, FR, RL, RR, FC, LFE},
    {FL, FR, RL, RR, FC, LFE, RC},
    {FL, FR, RL, RR, FC, LFE, SL, SR},
};

constexpr float kMinus3dB = 0.70710678f;

// Weights before scaling. A centre channel gives each side 0.7071, so its power over both sides
// adds up to one; LFE adds nothing to either side.
void weights(Position pos, float *l, float *r) {
    switch (pos) {
    case FL: *l = 1, *r = 0; break;
    case FR: *l = 0, *r = 1; break;
    case FC: *l = *r = kMinus3dB; break;
    case RL: case SL: *l = kMinus3dB, *r = 0; break;
    case RR: case SR: *l = 0, *r = kMinus3dB; break;
    case RC: *l = *r = 0.5f; break;
    case LFE: *l = *r = 0; break;
    }
}

// Integer formats are divided by their full scale, giving -1.0 up to about 1.0. memcpy is used
// because a packed frame need not be aligned for the sample's type.
inline float load(snd_pcm_format_t f, const unsigned char *p) {
    switch (f) {
    case SND_PCM_FORMAT_S16_LE: {
        int16_t v;
        std::memcpy(&v, p, 2);
        return static_cast<float>(v) * (1.0f / 32768.0f);
    }
    case SND_PCM_FORMAT_S24_LE: {
        uint32_t u;
        std::memcpy(&u, p, 4);
        int32_t v = static_cast<int32_t>(u << 8) >> 8;  // the container's high byte is not part of the sample
        return static_cast<float>(v) * (1.0f / 8388608.0f);
    }
    case SND_PCM_FORMAT_S24_3LE: {
        // Shifting up and back down extends the sign: bytes FF FF FF become 0xFFFFFF00, then -1.
        int32_t v = static_cast<int32_t>((uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16) << 8) >> 8;
        return static_cast<float>(v) * (1.0f / 8388608.0f);
    }
    case SND_PCM_FORMAT_S32_LE: {
        int32_t v;
        std::memcpy(&v, p, 4);
        return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    default: {
        float v;
        std::memcpy(&v, p, 4);
        return v;
    }
    }
}

// Limits the value before the caller casts it, since casting NaN or an out-of-range value to an
// integer is undefined. At scale 32768, 1.0 gives 32767 and -1.0 gives -32768. Double holds
// 2147483647 exactly, which float cannot.
inline double clamp_scaled(float v, double scale) {
    if (std::isnan(v)) return 0;
    double s = std::nearbyint(static_cast<double>(v) * scale);
    return s > scale - 1 ? scale - 1 : s < -scale ? -scale : s;
}

inline void store(snd_pcm_format_t f, float v, unsigned char *p) {
    switch (f) {
    case SND_PCM_FORMAT_S16_LE: {
        int16_t s = static_cast<int16_t>(clamp_scaled(v, 32768.0));
        std::memcpy(p, &s, 2);
        break;
    }
    case SND_PCM_FORMAT_S24_LE: {
        int32_t s = static_cast<int32_t>(clamp_scaled(v, 8388608.0));
        std::memcpy(p, &s, 4);
        break;
    }
    case SND_PCM_FORMAT_S24_3LE: {
        uint32_t s = static_cast<uint32_t>(static_cast<int32_t>(clamp_scaled(v, 8388608.0)));
        p[0] = static_cast<unsigned char>(s), p[1] = static_cast<unsigned char>(s >> 8),
        p[2] = static_cast<unsigned char>(s >> 16);
        break;
    }
    case SND_PCM_FORMAT_S32_LE: {
        int32_t s = static_cast<int32_t>(clamp_scaled(v, 2147483648.0));
        std::memcpy(p, &s, 4);
        break;
    }
    // Float is stored as it comes, with no clamping, so values beyond 1.0 survive.
    default: std::memcpy(p, &v, 4); break;
    }
}

// Zero marks an unsupported format, which make_layout refuses; that leaves FLOAT_LE as the one
// format reaching the default branches of load and store.
unsigned sample_bytes(snd_pcm_format_t f) {
    switch (f) {
    case SND_PCM_FORMAT_S16_LE: return 2;
    case SND_PCM_FORMAT_S24_3LE: return 3;
    case SND_PCM_FORMAT_S24_LE:
    case SND_PCM_FORMAT_S32_LE:
    case SND_PCM_FORMAT_FLOAT_LE: return 4;
    default: return 0;
    }
}

} // namespace

// On false, *out is left untouched.
bool make_layout(snd_pcm_format_t format, unsigned channels, SampleLayout *out) {
    unsigned bytes = sample_bytes(format);
    if (!bytes || channels < 1 || channels > kMaxChannels) return false;
    SampleLayout l;
    l.format = format;
    l.channels = channels;
    l.frame_bytes = bytes * channels;
    if (channels == 1) {
        l.left[0] = l.right[0] = 1;  // mono to both sides at full level
    } else {
        float sum_l = 0, sum_r = 0;
        for (unsigned c = 0; c < channels; ++c) {
            weights(kOrder[channels][c], &l.left[c], &l.right[c]);
            sum_l += l.left[c], sum_r += l.right[c];
        }
        // Stereo stays as it is; more channels are scaled so that neither
        // side can clip.
        for (unsigned c = 0; c < channels && channels > 2; ++c) l.left[c] /= sum_l, l.right[c] /= sum_r;
    }
    *out = l;
    return true;
}

void to_stereo(const SampleLayout &l, const void *src, float *dst, uint32_t n) {
    if (l.channels == 2 && l.format == SND_PCM_FORMAT_FLOAT_LE) {
        std::memcpy(dst, src, size_t{n} * 2 * sizeof(float));  // the ring's own: bit-exact
        return;
    }
    const auto *p = static_cast<const unsigned char *>(src);
    const unsigned sb = l.frame_bytes / l.channels;
    for (uint32_t i = 0; i < n; ++i, p += l.frame_bytes) {
        if (l.channels == 2) {
            dst[2 * i] = load(l.format, p);
            dst[2 * i + 1] = load(l.format, p + sb);
            continue;
        }
        float left = 0, right = 0;
        for (unsigned c = 0; c < l.channels; ++c) {
            float v = load(l.format, p + c * sb);
            left += l.left[c] * v, right += l.right[c] * v;
        }
        dst[2 * i] = left, dst[2 * i + 1] = right;
    }
}

void from_stereo(const SampleLayout &l, const float *src, void *dst, uint32_t n) {
    if (l.channels == 2 && l.format == SND_PCM_FORMAT_FLOAT_LE) {
        std::memcpy(dst, src, size_t{n} * 2 * sizeof(float));
        return;
    }
    auto *p = static_cast<unsigned char *>(dst);
    const unsigned sb = l.frame_bytes / l.channels;
    for (uint32_t i = 0; i < n; ++i, p += l.frame_bytes) {
        const float left = src[2 * i], right = src[2 * i + 1];
        // Averaging undoes the mono weights of 1, and cannot exceed the louder side.
        if (l.channels == 1) {
            store(l.format, 0.5f * (left + right), p);
            continue;
        }
        store(l.format, left, p);
        store(l.format, right, p + sb);
        // Channels past the front pair get explicit silence, otherwise the buffer's old contents
        // would remain in them.
        for (unsigned c = 2; c < l.channels; ++c) store(l.format, 0.0f, p + c * sb);
    }
}

} // namespace velmora_alsa
