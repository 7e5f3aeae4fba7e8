// SPDX-License-Identifier: MIT
// Audio files through libsndfile (any container and sample format it reads),
// made stereo and, when needed, resampled to 48000 Hz (resample_source.cpp).
#include <sndfile.h>

#include <algorithm>
#include <vector>

#include "frame_source.h"

namespace velmora::play {

namespace {

constexpr uint32_t kChunkFrames = 4096; // input frames read from the file at once

class FileSource final : public FrameSource {
public:
    // Takes over the open handle, which the destructor closes. raw_ holds one chunk in the file's
    // own layout, 4096 floats for mono and 8192 for stereo, so read_stereo needs no allocation.
    FileSource(SNDFILE *file, const SF_INFO &info)
        : file_(file), channels_(info.channels),
          raw_(std::size_t{kChunkFrames} * static_cast<std::size_t>(info.channels)) {}

    ~FileSource() override { sf_close(file_); }

    long read(float *frames, uint32_t max_frames) override { return read_stereo(frames, max_frames); }

private:
    // Up to max_frames frames of the file as stereo, at the file's rate.
    long read_stereo(float *out, uint32_t max_frames) {
        // raw_ has room for kChunkFrames only, so a larger request comes back short. Callers go on
        // until they get 0.
        uint32_t ask = std::min(max_frames, kChunkFrames);
        sf_count_t n = sf_readf_float(file_, raw_.data(), ask);
        // A read error can also show as a short or zero count, which would pass for the end of the
        // file, so the handle's error state is asked too.
        if (n < 0 || sf_error(file_) != SF_ERR_NO_ERROR) {
            error_ = std::string("reading the file: ") + sf_strerror(file_);
            return kFailed;
        }
        for (sf_count_t i = 0; i < n; ++i) {
            if (channels_ == 1) {
                // Mono sample i fills both slots of frame i: sample 3 goes to out[6] and out[7].
                out[2 * i] = out[2 * i + 1] = raw_[static_cast<std::size_t>(i)];
            } else {
                out[2 * i] = raw_[2 * static_cast<std::size_t>(i)];
                out[2 * i + 1] = raw_[2 * static_cast<std::size_t>(i) + 1];
            }
        }
        return static_cast<long>(n);
    }

    SNDFILE *file_;
    int channels_;
    std::vector<float> raw_;
};

} // namespace

std::unique_ptr<FrameSource> open_file_source(const std::string &path, std::string *error) {
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) {
        *error = "cannot play " + path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
    // read_stereo handles these two layouts only. No FileSource owns the handle yet, so each early
    // return has to close it.
    if (info.channels < 1 || info.channels > 2) {
        *error = path + " has " + std::to_string(info.channels) +
                 " channels; only mono and stereo files can be played (no downmix)";
        sf_close(file);
        return nullptr;
    }
    if (info.samplerate <= 0) {
        *error = path + ": invalid sample rate " + std::to_string(info.samplerate);
        sf_close(file);
        return nullptr;
    }
    // From here the FileSource owns the handle, so a failure needs no sf_close.
    auto source = resample_to_48k(std::make_unique<FileSource>(file, info), info.samplerate, error);
    if (!source) *error = path + ": " + *error;
    return source;
}

} // namespace velmora::play
