// Audio files through libsndfile (any container and sample format it reads),
// made stereo and, when needed, resampled to 48000 Hz with libsoxr.
#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <vector>

#include "frame_source.h"

namespace velmora::play {

namespace {

constexpr int kRate = 48000;
// Also the size of both buffers, so no single read may exceed it.
constexpr uint32_t kChunkFrames = 4096; // input frames read from the file at once

// Owns the open file and the resampler. A null resampler means the file is already at kRate and
// frames skip stereo_.
class FileSource final : public FrameSource {
public:
    FileSource(SNDFILE *file, const SF_INFO &info, soxr_t resampler)
        : file_(file), channels_(info.channels), resampler_(resampler),
          raw_(std::size_t{kChunkFrames} * static_cast<std::size_t>(info.channels)),
          stereo_(std::size_t{kChunkFrames} * 2) {}

    ~FileSource() override {
        if (resampler_) soxr_delete(resampler_);
        sf_close(file_);
    }

    // Loops because soxr can take input and give nothing back yet, and returning 0 then would look
    // like the end of the file.
    long read(float *frames, uint32_t max_frames) override {
        if (!resampler_) return read_stereo(frames, max_frames);
        for (;;) {
            // A new chunk is read once the last one is used up, as it overwrites stereo_ from the
            // start.
            if (pending_ == 0 && !input_done_) {
                long n = read_stereo(stereo_.data(), kChunkFrames);
                if (n < 0) return n;
                if (n == 0) input_done_ = true;
                pending_ = static_cast<std::size_t>(n);
                offset_ = 0;
            }
            size_t used = 0, made = 0;
            // With the input done, a null input asks soxr to flush what it holds.
            const float *in = input_done_ ? nullptr : stereo_.data() + offset_ * 2;
            // Output is capped at max_frames, so input may be left over. If soxr takes 1882 of
            // 4096 frames, pending_ is 2214 and the next call resumes at float 3764.
            soxr_error_t e = soxr_process(resampler_, in, pending_, &used, frames, max_frames, &made);
            if (e) {
                error_ = std::string("resampling: ") + e;
                return kFailed;
            }
            offset_ += used;
            pending_ -= used;
            if (made > 0) return static_cast<long>(made);
            // The flush gave nothing more, so this is the real end.
            if (input_done_) return 0;
        }
    }

private:
    // Up to max_frames frames of the file as stereo, at the file's rate.
    long read_stereo(float *out, uint32_t max_frames) {
        // raw_ holds kChunkFrames frames; a larger request gets a short read, which read() allows.
        uint32_t ask = std::min(max_frames, kChunkFrames);
        sf_count_t n = sf_readf_float(file_, raw_.data(), ask);
        // A failed read can show up as a mere short count, so the file's error state is checked
        // too.
        if (n < 0 || sf_error(file_) != SF_ERR_NO_ERROR) {
            error_ = std::string("reading the file: ") + sf_strerror(file_);
            return kFailed;
        }
        for (sf_count_t i = 0; i < n; ++i) {
            if (channels_ == 1) {
                out[2 * i] = out[2 * i + 1] = raw_[static_cast<std::size_t>(i)];
            } else {
                // The fixed step of 2 relies on open_file_source refusing more than two channels.
                out[2 * i] = raw_[2 * static_cast<std::size_t>(i)];
                out[2 * i + 1] = raw_[2 * static_cast<std::size_t>(i) + 1];
            }
        }
        return static_cast<long>(n);
    }

    SNDFILE *file_;
    int channels_;
    soxr_t resampler_;
    std::vector<float> raw_;
    std::vector<float> stereo_;
    std::size_t pending_ = 0; // stereo_ frames not yet taken by the resampler
    // Frames of stereo_ already taken; pending_ frames follow from here.
    std::size_t offset_ = 0;
    bool input_done_ = false;
};

} // namespace

// Until the FileSource is built, nothing else owns the handles, so each failure path closes what
// it opened.
std::unique_ptr<FrameSource> open_file_source(const std::string &path, std::string *error) {
    // libsndfile wants the format field zero when opening for reading.
    SF_INFO info{};
    SNDFILE *file = sf_open(path.c_str(), SFM_READ, &info);
    // A failed open leaves no handle to ask, so sf_strerror takes null for the library's last
    // error.
    if (!file) {
        *error = "cannot play " + path + ": " + sf_strerror(nullptr);
        return nullptr;
    }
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
    soxr_t resampler = nullptr;
    if (info.samplerate != kRate) {
        soxr_error_t e = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        // Two channels whatever the file has, since read_stereo widens mono before the resampler
        // sees it.
        resampler = soxr_create(info.samplerate, kRate, 2, &e, &io, &q, nullptr);
        if (e || !resampler) {
            *error = path + ": cannot convert " + std::to_string(info.samplerate) + " Hz to 48000 Hz: " +
                     (e ? e : "soxr_create failed");
            if (resampler) soxr_delete(resampler);
            sf_close(file);
            return nullptr;
        }
    }
    return std::make_unique<FileSource>(file, info, resampler);
}

} // namespace velmora::play
