// SPDX-License-Identifier: MIT
// Where velmora-play's frames come from: 48000 Hz interleaved stereo float,
// whatever the input was (the resampler's input alone is at another rate).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "play_options.h"

namespace velmora::play {

class FrameSource {
public:
    static constexpr long kInterrupted = -2; // a signal came; nothing read, call again
    static constexpr long kFailed = -1;      // see error()

    virtual ~FrameSource() = default;
    // Fills up to max_frames frames; returns the count, 0 at the end,
    // kInterrupted or kFailed.
    virtual long read(float *frames, uint32_t max_frames) = 0;
    const std::string &error() const { return error_; }

protected:
    std::string error_;
};

std::unique_ptr<FrameSource> make_tone_source(double freq_hz, double level);

// Opens the file now and converts it to 48000 Hz stereo; on failure returns
// null and sets *error to a message.
std::unique_ptr<FrameSource> open_file_source(const std::string &path, std::string *error);

// Reads raw frames laid out as `format` says from a descriptor (standard
// input), as 48000 Hz stereo; null with *error set when the conversion
// cannot be set up.
std::unique_ptr<FrameSource> make_raw_source(int fd, const RawFormat &format, std::string *error);

// The frames of inner, which come at `rate` Hz, at 48000 Hz (inner itself
// when it is already at 48000 Hz); null with *error set on failure.
std::unique_ptr<FrameSource> resample_to_48k(std::unique_ptr<FrameSource> inner, int32_t rate,
                                             std::string *error);

// Every source's frames, one after another, with nothing between them.
std::unique_ptr<FrameSource> concat_sources(std::vector<std::unique_ptr<FrameSource>> sources);

// Multiplies every sample by gain (inner itself when gain is 1).
std::unique_ptr<FrameSource> gain_source(std::unique_ptr<FrameSource> inner, double gain);

// Ends the inner source after max_frames.
std::unique_ptr<FrameSource> limit_source(std::unique_ptr<FrameSource> inner, uint64_t max_frames);

} // namespace velmora::play
