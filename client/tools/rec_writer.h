// SPDX-License-Identifier: MIT
// The file of velmora-rec: stereo frames at one fixed rate, fed with
// frames at whatever rate the capture ring announces. Frames at the file's own
// rate are written unchanged; others go through a resampler, which is flushed
// and replaced when the incoming rate changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <soxr.h>

#include "rec_file.h"

namespace velmora::rec {

class RecWriter {
public:
    RecWriter() = default;
    ~RecWriter();
    RecWriter(const RecWriter &) = delete;
    RecWriter &operator=(const RecWriter &) = delete;

    // Creates the file in `format`, 2 channels, `rate` Hz. At most
    // `limit_frames` frames will be written.
    bool open(const std::string &path, FileFormat format, int32_t rate, uint64_t limit_frames, std::string *error);
    // Adds interleaved stereo frames captured at `in_rate` Hz.
    bool push(const float *frames, uint32_t count, int32_t in_rate, std::string *error);
    // Drains the resampler and closes the file.
    bool finish(std::string *error);

    uint64_t frames_written() const { return written_; }
    bool full() const { return written_ >= limit_; }
    int32_t rate() const { return rate_; }

private:
    bool write_frames(const float *frames, size_t count, std::string *error);
    bool drain_resampler(std::string *error);

    RecFile file_;
    int32_t rate_ = 0;
    uint64_t limit_ = 0;
    uint64_t written_ = 0;
    int32_t in_rate_ = 0;       // rate of the frames pushed last
    soxr_t resampler_ = nullptr; // only while in_rate_ != rate_
    std::vector<float> converted_;
};

} // namespace velmora::rec
