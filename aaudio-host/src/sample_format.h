// SPDX-License-Identifier: MIT
// Sample conversion between the AAudio PCM formats and float, real-time safe.
#pragma once

#include <aaudio/AAudio.h>

#include <cmath>
#include <cstdint>
#include <cstring>

namespace aaudio_host::detail {

// Sample `i` of an interleaved buffer in `format`, as float in [-1, 1).
// i16 is scaled by 1/32768, i32 by 1/2^31, packed i24 by 1/2^23.
inline float sample_to_float(const void* buf, aaudio_format_t format, int64_t i) {
    const auto* p = static_cast<const uint8_t*>(buf);
    switch (format) {
        case AAUDIO_FORMAT_PCM_I16: {
            int16_t v;
            // Copied bytewise because the buffer is untyped and the sample may not be aligned for
            // its type.
            std::memcpy(&v, p + i * 2, 2);
            return static_cast<float>(v) / 32768.0f;
        }
        case AAUDIO_FORMAT_PCM_I32: {
            int32_t v;
            std::memcpy(&v, p + i * 4, 4);
            return static_cast<float>(static_cast<double>(v) / 2147483648.0);
        }
        case AAUDIO_FORMAT_PCM_I24_PACKED: {
            const uint8_t* s = p + i * 3;
            // The three bytes, lowest first, go into the top of a 32-bit word so that the sample's
            // sign bit lands in bit 31; the shift back by 8 then extends the sign. Bytes ff ff ff
            // become 0xffffff00, then -1.
            int32_t v = static_cast<int32_t>((uint32_t(s[0]) << 8) | (uint32_t(s[1]) << 16) |
                                             (uint32_t(s[2]) << 24)) >> 8;
            return static_cast<float>(v) / 8388608.0f;
        }
        default: {
            float v;
            std::memcpy(&v, p + i * 4, 4);
            return v;
        }
    }
}

// Stores `v` (clipped for the integer formats) as sample `i`.
inline void float_to_sample(float v, void* buf, aaudio_format_t format, int64_t i) {
    auto* p = static_cast<uint8_t*>(buf);
    auto scaled = [v](double full) {
        double x = std::nearbyint(static_cast<double>(v) * full);
        // The positive end is one step shorter than the negative: for i16, 1.0 scales to 32768 and
        // is clipped to 32767, while -1.0 gives -32768 and fits. Working in double keeps the i32
        // limit 2147483647 exact, which a float cannot hold.
        if (x > full - 1) x = full - 1;
        if (x < -full) x = -full;
        return static_cast<int32_t>(x);
    };
    switch (format) {
        case AAUDIO_FORMAT_PCM_I16: {
            auto s = static_cast<int16_t>(scaled(32768.0));
            std::memcpy(p + i * 2, &s, 2);
            break;
        }
        case AAUDIO_FORMAT_PCM_I32: {
            int32_t s = scaled(2147483648.0);
            std::memcpy(p + i * 4, &s, 4);
            break;
        }
        case AAUDIO_FORMAT_PCM_I24_PACKED: {
            uint32_t s = static_cast<uint32_t>(scaled(8388608.0));
            uint8_t* d = p + i * 3;
            // Lowest byte first, matching sample_to_float(). The top byte left out holds only
            // copies of the sign after clipping, so -1 is stored as ff ff ff.
            d[0] = s & 0xff;
            d[1] = (s >> 8) & 0xff;
            d[2] = (s >> 16) & 0xff;
            break;
        }
        default:
            // Floats are stored unclipped, so values beyond full scale survive.
            std::memcpy(p + i * 4, &v, 4);
            break;
    }
}

}  // namespace aaudio_host::detail
