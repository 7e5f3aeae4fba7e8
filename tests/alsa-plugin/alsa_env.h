// A private ALSA set-up for one test: HOME with an .asoundrc that loads the
// plugin from the build and includes the installable snippet, and an
// XDG_RUNTIME_DIR whose velmora-relay entry leads to the test's relay, so
// the snippet's default socket path is the one used.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace alsa_test {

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

// The output WAVs the host engine wrote, in stream order.
std::vector<std::string> output_wavs(const std::string& dir);

// Frequency of a tone in one channel from its rising zero crossings, Hz.
double zero_cross_hz(const std::vector<float>& samples, int channels, int channel, size_t first, size_t last,
                     int rate);

// [first, last) frames of the part that is not silent.
std::pair<size_t, size_t> sounding_span(const std::vector<float>& samples, int channels);

}  // namespace alsa_test
