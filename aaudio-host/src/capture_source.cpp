// SPDX-License-Identifier: MIT
#include "capture_source.h"

#include "resource_faults.h"
#include "sample_format.h"
#include "stream.h"

#include <sndfile.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace aaudio_host::detail {
namespace {

// Supplies the samples for input streams from one of three generators behind a common fill. create
// picks the generator by the setting's kind and falls back to silence when load_wav returns null,
// so its result is not null. File reading and the sample buffer's allocation are done there, ahead
// of the first fill. The tone and WAV sources keep their position between calls, so successive
// buffers join without a break; nothing locks that position, so calls on one source must not
// overlap.
class SilenceSource final : public CaptureSource {
public:
    explicit SilenceSource(int32_t frame_bytes) : frame_bytes_(frame_bytes) {}
    void fill(void* dst, int32_t frames) override {
        // Zero bytes mean silence in float and in signed integer PCM alike, so the frame size is
        // all this source needs to know.
        std::memset(dst, 0, static_cast<size_t>(frames) * frame_bytes_);
    }

private:
    int32_t frame_bytes_;
};

// Sine of amplitude 0.5, the same value in every channel.
class ToneSource final : public CaptureSource {
public:
    // The step is the phase advance per frame in radians: 1000 Hz at 48000 frames a second gives
    // 2π/48, one cycle every 48 frames.
    ToneSource(double hz, int32_t rate, int32_t channels, aaudio_format_t format)
        : step_(2.0 * M_PI * hz / rate), channels_(channels), format_(format) {}
    void fill(void* dst, int32_t frames) override {
        for (int32_t f = 0; f < frames; ++f) {
            float v = static_cast<float>(0.5 * std::sin(phase_));
            phase_ += step_;
            // Subtracting a full turn, rather than resetting to zero, keeps the remainder and so
            // the pitch. It also keeps the phase small, where a double is precise. One subtraction
            // is enough while the tone's frequency is below the sample rate.
            if (phase_ >= 2.0 * M_PI) phase_ -= 2.0 * M_PI;
            for (int32_t c = 0; c < channels_; ++c)
                float_to_sample(v, dst, format_, int64_t(f) * channels_ + c);
        }
    }

private:
    double phase_ = 0;
    double step_;
    int32_t channels_;
    aaudio_format_t format_;
};

// A whole WAV file held in memory as float, looped from its first frame.
// Channels map as: a mono file feeds every channel; a mono stream gets the
// mean of the file's channels; otherwise stream channel c takes file channel
// c modulo the file's count. The file's rate is not converted.
class WavLoopSource final : public CaptureSource {
public:
    WavLoopSource(std::vector<float> data, int32_t file_channels, int32_t channels,
                  aaudio_format_t format)
        : data_(std::move(data)),
          file_channels_(file_channels),
          file_frames_(static_cast<int64_t>(data_.size()) / file_channels),
          channels_(channels),
          format_(format) {}

    void fill(void* dst, int32_t frames) override {
        for (int32_t f = 0; f < frames; ++f) {
            // pos_ counts frames, not samples: frame 10 of a stereo file starts at element 20.
            const float* in = data_.data() + pos_ * file_channels_;
            for (int32_t c = 0; c < channels_; ++c) {
                float v;
                if (file_channels_ == 1) {
                    v = in[0];
                } else if (channels_ == 1) {
                    float sum = 0;
                    for (int32_t k = 0; k < file_channels_; ++k) sum += in[k];
                    v = sum / static_cast<float>(file_channels_);
                } else {
                    // A stereo file on a six-channel stream is dealt out as 0, 1, 0, 1, 0, 1.
                    v = in[c % file_channels_];
                }
                float_to_sample(v, dst, format_, int64_t(f) * channels_ + c);
            }
            // The wrap is tested for each frame, so a request longer than the file loops as often
            // as needed: three file frames are read as 0, 1, 2, 0, 1 and so on.
            if (++pos_ == file_frames_) pos_ = 0;
        }
    }

private:
    // Must stay declared before file_frames_: members are initialized in declaration order, and
    // that count is taken from this vector's size after the move.
    std::vector<float> data_;
    int32_t file_channels_;
    int64_t file_frames_;
    int32_t channels_;
    aaudio_format_t format_;
    int64_t pos_ = 0;
};

std::unique_ptr<CaptureSource> load_wav(const std::string& path, int stream_id,
                                        int32_t channels, aaudio_format_t format) {
    SF_INFO info{};
    SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
    if (!f) {
        // There is no handle after a failed open, so the null argument asks libsndfile for the
        // error of that last attempt.
        std::fprintf(stderr, "aaudio-host: stream %d: cannot read capture file %s: %s; "
                     "capturing silence\n", stream_id, path.c_str(), sf_strerror(nullptr));
        return nullptr;
    }
    std::vector<float> data(static_cast<size_t>(info.frames) * info.channels);
    sf_count_t got = sf_readf_float(f, data.data(), info.frames);
    sf_close(f);
    if (got <= 0 || info.channels <= 0) {
        std::fprintf(stderr, "aaudio-host: stream %d: capture file %s has no frames; "
                     "capturing silence\n", stream_id, path.c_str());
        return nullptr;
    }
    // Fewer frames may arrive than the header promised. Cutting the unread tail keeps its zeros
    // from becoming a gap in every loop.
    data.resize(static_cast<size_t>(got) * info.channels);
    return std::make_unique<WavLoopSource>(std::move(data), info.channels, channels, format);
}

}  // namespace

std::unique_ptr<CaptureSource> CaptureSource::create(const CaptureSetting& setting, int stream_id,
                                                     int32_t sample_rate, int32_t channels,
                                                     aaudio_format_t format) {
    fault_point(Fault::allocation);
    std::unique_ptr<CaptureSource> src;
    if (setting.kind == CaptureSetting::Kind::tone)
        src = std::make_unique<ToneSource>(setting.tone_hz, sample_rate, channels, format);
    else if (setting.kind == CaptureSetting::Kind::wav)
        src = load_wav(setting.wav_path, stream_id, channels, format);
    // Reached with no source both for the silence setting and after a failed load. Two channels of
    // 2-byte samples make a 4-byte frame.
    if (!src) src = std::make_unique<SilenceSource>(channels * bytes_per_sample(format));
    return src;
}

}  // namespace aaudio_host::detail
