// SPDX-License-Identifier: MIT
// Configuration of the host engine from the environment (see the README).
#pragma once

#include <aaudio/AAudio.h>

#include <cstdint>
#include <string>

namespace aaudio_host::detail {

struct CaptureSetting {
    enum class Kind { silence, tone, wav };
    Kind kind = Kind::silence;
    double tone_hz = 0;    // Kind::tone
    std::string wav_path;  // Kind::wav
};

struct HostEnv {
    std::string output_dir;        // AAUDIO_HOST_OUTPUT_DIR; empty: no WAV output
    bool presentation_log = false;  // AAUDIO_HOST_PRESENTATION_LOG=1, next to the WAV
    CaptureSetting capture;           // AAUDIO_HOST_CAPTURE
    int32_t burst = 192;           // AAUDIO_HOST_BURST, frames: low-latency output and input streams
    int32_t mixer_burst = 0;       // AAUDIO_HOST_MIXER_BURST, frames; 0: 20 ms at the stream's rate
    int32_t capture_rate = 0;      // AAUDIO_HOST_CAPTURE_RATE; 0: what the builder asked
    int32_t capture_channels = 0;  // AAUDIO_HOST_CAPTURE_CHANNELS; 0: what the builder asked
    aaudio_format_t capture_format = AAUDIO_FORMAT_UNSPECIFIED;  // AAUDIO_HOST_CAPTURE_FORMAT
};

// Reads the variables now (every open does, so a test may change them between
// opens). A value that does not parse is reported on stderr and ignored.
HostEnv read_host_env();

// AAUDIO_HOST_CONTROL, read once by the control socket.
std::string control_socket_path();

}  // namespace aaudio_host::detail
