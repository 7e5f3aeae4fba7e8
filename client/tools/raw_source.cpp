// SPDX-License-Identifier: MIT
// Raw frames from a descriptor in any of aplay's little-endian layouts,
// whatever sizes the reads bring, made stereo float and, at another rate than
// 48000 Hz, resampled (resample_source.cpp).
#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "frame_source.h"

namespace velmora::play {

namespace {

constexpr uint32_t kMaxChunkFrames = 4096;

std::size_t sample_bytes(RawSample s) {
    switch (s) {
    case RawSample::S16_LE: return 2;
    case RawSample::S24_3LE: return 3;
    case RawSample::S24_LE:
    case RawSample::S32_LE:
    case RawSample::FLOAT_LE: return 4;
    }
    return 4;
}

// One sample at p as float, full scale 1.0.
float decode(RawSample s, const unsigned char *p) {
    auto u32 = [p] {
        return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
    };
    switch (s) {
    case RawSample::S16_LE: return static_cast<float>(static_cast<int16_t>(p[0] | p[1] << 8)) / 32768.0f;
    case RawSample::S24_3LE:
    case RawSample::S24_LE: {
        // S24_LE keeps 24 bits in the low three bytes of four; the top byte is ignored.
        uint32_t v = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
        int32_t signed_v = static_cast<int32_t>(v << 8) >> 8;
        return static_cast<float>(signed_v) / 8388608.0f;
    }
    case RawSample::S32_LE: return static_cast<float>(static_cast<double>(static_cast<int32_t>(u32())) / 2147483648.0);
    case RawSample::FLOAT_LE: {
        uint32_t bits = u32();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
    }
    return 0.0f;
}

class RawSource final : public FrameSource {
public:
    RawSource(int fd, const RawFormat &format)
        : fd_(fd), sample_(format.sample), channels_(static_cast<std::size_t>(format.channels)),
          frame_bytes_(sample_bytes(format.sample) * channels_), bytes_(kMaxChunkFrames * frame_bytes_) {}

    long read(float *frames, uint32_t max_frames) override {
        if (max_frames == 0) return 0;
        if (max_frames > kMaxChunkFrames) max_frames = kMaxChunkFrames;
        // Bytes of a frame cut by the previous read are already at the start.
        std::size_t have = carry_len_;
        carry_len_ = 0;
        const std::size_t want = std::size_t{max_frames} * frame_bytes_;
        while (have < frame_bytes_) {
            ssize_t n = ::read(fd_, bytes_.data() + have, want - have);
            if (n < 0) {
                if (errno == EINTR) {
                    carry_len_ = have;
                    return kInterrupted;
                }
                error_ = std::string("reading standard input: ") + std::strerror(errno);
                return kFailed;
            }
            if (n == 0) {
                // A trailing partial frame cannot be played; drop it.
                return 0;
            }
            have += static_cast<std::size_t>(n);
        }
        const std::size_t whole = have / frame_bytes_;
        const std::size_t bps = sample_bytes(sample_);
        for (std::size_t i = 0; i < whole; ++i) {
            const unsigned char *frame = bytes_.data() + i * frame_bytes_;
            const float left = decode(sample_, frame);
            frames[2 * i] = left;
            frames[2 * i + 1] = channels_ == 1 ? left : decode(sample_, frame + bps);
        }
        carry_len_ = have - whole * frame_bytes_;
        std::memmove(bytes_.data(), bytes_.data() + whole * frame_bytes_, carry_len_);
        return static_cast<long>(whole);
    }

private:
    int fd_;
    RawSample sample_;
    std::size_t channels_;
    std::size_t frame_bytes_;
    std::vector<unsigned char> bytes_;
    std::size_t carry_len_ = 0;
};

} // namespace

std::unique_ptr<FrameSource> make_raw_source(int fd, const RawFormat &format, std::string *error) {
    auto source = resample_to_48k(std::make_unique<RawSource>(fd, format), format.rate, error);
    if (!source) *error = "standard input: " + *error;
    return source;
}

} // namespace velmora::play
