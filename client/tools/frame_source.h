// Where velmora-play's frames come from: always 48000 Hz interleaved stereo
// float, whatever the input was.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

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

// Opens the file now; on failure returns null and sets *error to a message.
std::unique_ptr<FrameSource> open_file_source(const std::string &path, std::string *error);

// Reads raw float32 stereo frames from a descriptor (standard input).
std::unique_ptr<FrameSource> make_raw_source(int fd);

// Ends the inner source after max_frames.
std::unique_ptr<FrameSource> limit_source(std::unique_ptr<FrameSource> inner, uint64_t max_frames);

} // namespace velmora::play
