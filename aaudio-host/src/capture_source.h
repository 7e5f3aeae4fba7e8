// SPDX-License-Identifier: MIT
// Where the real-time engine's input streams get their samples
// (AAUDIO_HOST_CAPTURE): silence, a sine tone, or a WAV file played in a loop.
#pragma once

#include "env_config.h"

#include <aaudio/AAudio.h>

#include <cstdint>
#include <memory>

namespace aaudio_host::detail {

class CaptureSource {
public:
    virtual ~CaptureSource() = default;
    // Fills `frames` interleaved frames of `channels` channels in `format`.
    // Real-time safe: no locks, no allocation.
    virtual void fill(void* dst, int32_t frames) = 0;

    // A source for a stream of this rate, channel count and format. A WAV file
    // that cannot be read gives silence after a line on stderr.
    static std::unique_ptr<CaptureSource> create(const CaptureSetting& setting, int stream_id,
                                                 int32_t sample_rate, int32_t channels,
                                                 aaudio_format_t format);
};

}  // namespace aaudio_host::detail
