// SPDX-License-Identifier: MIT
#include "rec_writer.h"

#include <algorithm>

namespace velmora::rec {

namespace {
// Writes stereo frames to a RecFile at one fixed rate, converting with soxr when the input rate
// differs. push() hands frames straight to write_frames() or through the resampler first;
// drain_resampler() flushes the resampler's tail at a rate change and in finish(). Both ways end
// in write_frames(), which alone applies the limit and counts written_. open() has to succeed
// before push(), and without finish() the tail is lost.
constexpr unsigned kChannels = 2;
}

RecWriter::~RecWriter() {
    if (resampler_) soxr_delete(resampler_);
}

bool RecWriter::open(const std::string &path, FileFormat format, int32_t rate, uint64_t limit_frames,
                     std::string *error) {
    if (!file_.open(path, format, rate, kChannels, error)) return false;
    rate_ = rate;
    // Starting at the file's own rate lets a first push at another rate count as a rate change,
    // which creates the resampler.
    in_rate_ = rate;
    limit_ = limit_frames;
    return true;
}

bool RecWriter::write_frames(const float *frames, size_t count, std::string *error) {
    // Frames beyond the limit are dropped and still count as success: with limit_ 48000 and
    // written_ 47500, a push of 1024 writes 500. The inner min keeps the unsigned subtraction from
    // wrapping.
    const uint64_t room = limit_ - std::min(limit_, written_);
    const auto n = static_cast<size_t>(std::min<uint64_t>(count, room));
    if (n == 0) return true;
    if (!file_.write(frames, n, error)) return false;
    written_ += n;
    return true;
}

bool RecWriter::drain_resampler(std::string *error) {
    if (!resampler_) return true;
    converted_.resize(4096 * kChannels);
    for (;;) {
        size_t done = 0;
        soxr_error_t e = soxr_process(resampler_, nullptr, 0, nullptr, converted_.data(), 4096, &done);
        if (e) {
            *error = std::string("resampler: ") + e;
            return false;
        }
        if (done == 0) break;
        if (!write_frames(converted_.data(), done, error)) return false;
    }
    soxr_delete(resampler_);
    // push() takes null to mean that frames need no conversion, and the destructor would otherwise
    // delete the resampler again.
    resampler_ = nullptr;
    return true;
}

bool RecWriter::push(const float *frames, uint32_t count, int32_t in_rate, std::string *error) {
    if (in_rate != in_rate_) {
        // Frames of the old rate still inside the resampler go out first.
        if (!drain_resampler(error)) return false;
        in_rate_ = in_rate;
        if (in_rate_ != rate_ && in_rate_ > 0) {
            const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
            soxr_error_t e = nullptr;
            resampler_ = soxr_create(in_rate_, rate_, kChannels, &e, &io, &quality, nullptr);
            if (e) {
                *error = std::string("resampler: ") + e;
                resampler_ = nullptr;
                return false;
            }
        }
    }
    if (!resampler_) return write_frames(frames, count, error);

    // Expected output plus 64 spare frames: 1024 frames from 48000 to 44100 Hz give 940 + 64 =
    // 1004. Input that soxr does not take at once is offered again by the loop.
    const size_t out_room = static_cast<size_t>(static_cast<double>(count) * rate_ / in_rate_) + 64;
    converted_.resize(out_room * kChannels);
    size_t offered = 0;
    while (offered < count) {
        size_t used = 0, done = 0;
        soxr_error_t e = soxr_process(resampler_, frames + offered * kChannels, count - offered, &used,
                                      converted_.data(), out_room, &done);
        if (e) {
            *error = std::string("resampler: ") + e;
            return false;
        }
        if (!write_frames(converted_.data(), done, error)) return false;
        offered += used;
        if (used == 0 && done == 0) break;  // nothing moves: do not spin
    }
    return true;
}

bool RecWriter::finish(std::string *error) {
    bool ok = drain_resampler(error);
    std::string close_error;
    // The file is closed even if draining failed, but the earlier message then stays in *error.
    if (file_.is_open() && !file_.close(&close_error) && ok) {
        *error = close_error;
        ok = false;
    }
    return ok;
}

} // namespace velmora::rec
