// SPDX-License-Identifier: MIT
// A private ALSA set-up for one test: HOME with an .asoundrc that loads the
// plugin from the build and includes the installable snippet, and an
// XDG_RUNTIME_DIR whose velmora-relay entry leads to the test's relay, so
// the snippet's default socket path is the one used.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace alsa_test {

// The host engine's capture tone in these tests, Hz. 48000 / 1125 is not a
// whole number of frames and a burst of 192 frames is 4.5 periods, so a
// lost or repeated span of frames shows as a jump in the tone's phase
// (with 1000 Hz, any multiple of 48 frames would pass unseen).
inline constexpr double kCaptureHz = 1125.0;
inline constexpr const char* kCaptureSpec = "tone:1125";
inline constexpr double kCapturePeriod = 48000.0 / kCaptureHz; // frames

class AlsaEnv {
public:
    // relay_socket empty: no relay behind the default path.
    explicit AlsaEnv(const std::string& relay_socket, const std::string& extra_config = "");
    const std::map<std::string, std::string>& env() const { return env_; }
    std::string file(const std::string& name) const { return dir_.file(name); }
    test_support::RunResult run(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return test_support::run(argv, env_, timeout);
    }

private:
    test_support::TempDir dir_;
    std::map<std::string, std::string> env_;
};

// Interleaved stereo float frames into a WAV (FLOAT or PCM_16 at `rate`).
bool write_wav(const std::string& path, const std::vector<float>& samples, int rate, bool pcm16);

// Interleaved stereo integer samples into a 48000 Hz WAV of `bits` (16 or
// 32) bits; 16-bit samples are taken from the high half of each int32.
bool write_int_wav(const std::string& path, const std::vector<int32_t>& samples, int bits);

// The output WAVs the host engine wrote, in stream order.
std::vector<std::string> output_wavs(const std::string& dir);

// Frequency of a tone in one channel from its rising zero crossings, Hz.
double zero_cross_hz(const std::vector<float>& samples, int channels, int channel, size_t first, size_t last,
                     int rate);

// Rising zero crossings of channel 0 (of 2) in [first, last) frames whose
// distance from the previous one is off `period` by more than one frame: a
// lost or repeated span shows as one. Fewer than 10 crossings counts as
// one irregularity (no tone at all).
size_t irregular_periods(const std::vector<float>& samples, size_t first, size_t last, double period);

// The frames of interleaved stereo `s` that are not both exactly 0: what
// remains once the silence the relay plays where its ring ran short is
// taken out.
std::vector<float> without_silent_frames(const std::vector<float>& s);

// [first, last) frames of the part that is not silent.
std::pair<size_t, size_t> sounding_span(const std::vector<float>& samples, int channels);

// True when one of the host engine's stereo output WAVs in `dir` carries
// sound: a player is past its start and in its write loop.
bool any_output_sounds(const std::string& dir);

}  // namespace alsa_test
