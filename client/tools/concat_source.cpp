// SPDX-License-Identifier: MIT
// Several sources back to back: the files of one call, gapless.
#include <cstddef>

#include "frame_source.h"

namespace velmora::play {

namespace {

class ConcatSource final : public FrameSource {
public:
    explicit ConcatSource(std::vector<std::unique_ptr<FrameSource>> sources) : sources_(std::move(sources)) {}

    long read(float *frames, uint32_t max_frames) override {
        while (current_ < sources_.size()) {
            long n = sources_[current_]->read(frames, max_frames);
            if (n == kFailed) error_ = sources_[current_]->error();
            if (n != 0) return n;
            sources_[current_].reset(); // its file is closed as soon as it ended
            ++current_;
        }
        return 0;
    }

private:
    std::vector<std::unique_ptr<FrameSource>> sources_;
    std::size_t current_ = 0;
};

} // namespace

std::unique_ptr<FrameSource> concat_sources(std::vector<std::unique_ptr<FrameSource>> sources) {
    if (sources.size() == 1) return std::move(sources.front());
    return std::make_unique<ConcatSource>(std::move(sources));
}

} // namespace velmora::play
