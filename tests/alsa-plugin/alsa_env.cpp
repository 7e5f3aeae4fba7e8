// SPDX-License-Identifier: MIT
#include "alsa_env.h"

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

namespace alsa_test {

// Gives child ALSA programs a private home directory, and writes and measures the WAV files that
// tests play and record. The constructor lays out the directories and the .asoundrc, then keeps
// the variables that run() hands to a child, so the test process's own environment stays as it
// was. The WAV and tone functions below share no state: a test writes an input, runs a player,
// finds the engine's files with output_wavs and measures the samples. Positions count frames, not
// samples, and spans are half-open, so the result of sounding_span can bound zero_cross_hz.
AlsaEnv::AlsaEnv(const std::string& relay_socket, const std::string& extra_config) {
    std::string home = dir_.file("home"), run = dir_.file("run");
    mkdir(home.c_str(), 0700);
    mkdir(run.c_str(), 0700);
    // Closed when the constructor returns, so the file is complete before run() can start a
    // program that reads it.
    std::ofstream rc(home + "/.asoundrc");
    // VELMORA_TEST_ALSA_PLUGIN and VELMORA_TEST_ALSA_CONF put another build
    // of the plugin and its snippet under the same tests (an older one, to
    // compare).
    const char* plugin = getenv("VELMORA_TEST_ALSA_PLUGIN");
    const char* conf = getenv("VELMORA_TEST_ALSA_CONF");
    // extra_config comes last so that it can add to or override what the snippet defines, such as
    // the socket field of a PCM.
    rc << "pcm_type.velmora { lib \"" << (plugin ? plugin : VELMORA_ALSA_PLUGIN) << "\" }\n"
       << "<" << (conf ? conf : VELMORA_ALSA_CONF) << ">\n"
       << extra_config << "\n";
    if (!relay_socket.empty()) symlink(relay_socket.c_str(), (run + "/velmora-relay").c_str());
    env_ = {{"HOME", home}, {"XDG_RUNTIME_DIR", run}, {"ALSA_CONFIG_PATH", ""}};
}

bool write_wav(const std::string& path, const std::vector<float>& samples, int rate, bool pcm16) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | (pcm16 ? SF_FORMAT_PCM_16 : SF_FORMAT_FLOAT);
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    sf_count_t frames = static_cast<sf_count_t>(samples.size() / 2);
    // A short write counts as failure; an odd trailing sample is not part of a frame and is
    // dropped.
    bool ok = sf_writef_float(f, samples.data(), frames) == frames;
    sf_close(f);
    return ok;
}

bool write_int_wav(const std::string& path, const std::vector<int32_t>& samples, int bits) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    // Any width other than 16 is written as 32 bits.
    info.format = SF_FORMAT_WAV | (bits == 16 ? SF_FORMAT_PCM_16 : SF_FORMAT_PCM_32);
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    sf_count_t frames = static_cast<sf_count_t>(samples.size() / 2);
    // libsndfile scales int to the file's width by the high bits.
    bool ok = sf_writef_int(f, samples.data(), frames) == frames;
    sf_close(f);
    return ok;
}

std::vector<std::string> output_wavs(const std::string& dir) {
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) {
        std::string name = e.path().filename();
        if (name.rfind("output-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".wav")
            out.push_back(e.path());
    }
    // Directory order is unspecified. The paths differ only after the same prefix, so shorter
    // first puts output-2.wav before output-10.wav, which a plain string sort would reverse.
    std::sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    return out;
}

double zero_cross_hz(const std::vector<float>& s, int channels, int channel, size_t first, size_t last, int rate) {
    size_t c = static_cast<size_t>(channels), ch = static_cast<size_t>(channel);
    std::vector<double> crossings;
    for (size_t i = first + 1; i < last; ++i) {
        float a = s[(i - 1) * c + ch], b = s[i * c + ch];
        // Interpolates between the two frames: a = -0.1 and b = 0.3 put the crossing 0.25 frames
        // after i - 1. The condition keeps a - b from being zero.
        if (a < 0 && b >= 0) crossings.push_back(static_cast<double>(i - 1) + a / (a - b));
    }
    if (crossings.size() < 2) return 0;
    // N crossings enclose N - 1 periods.
    return (crossings.size() - 1) * rate / (crossings.back() - crossings.front());
}

size_t irregular_periods(const std::vector<float>& s, size_t first, size_t last, double period) {
    size_t prev = 0, bad = 0, seen = 0;
    // Starting at 1 keeps i - 1 valid and lets prev == 0 mean no crossing yet.
    for (size_t i = std::max<size_t>(first, 1); i < last; ++i) {
        if (s[2 * (i - 1)] < 0 && s[2 * i] >= 0) {
            // Crossings fall on whole frames here, so a 42.67-frame period shows as 42 or 43 and
            // needs the tolerance.
            if (prev && std::fabs(static_cast<double>(i - prev) - period) > 1.0) ++bad;
            prev = i;
            ++seen;
        }
    }
    return seen < 10 ? bad + 1 : bad;
}

std::vector<float> without_silent_frames(const std::vector<float>& s) {
    std::vector<float> out;
    out.reserve(s.size());
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        // A frame with one nonzero channel stays.
        if (s[i] == 0.0f && s[i + 1] == 0.0f) continue;
        out.push_back(s[i]);
        out.push_back(s[i + 1]);
    }
    return out;
}

std::pair<size_t, size_t> sounding_span(const std::vector<float>& s, int channels) {
    size_t frames = s.size() / static_cast<size_t>(channels);
    auto loud = [&](size_t i) {
        for (int ch = 0; ch < channels; ++ch)
            if (std::fabs(s[i * static_cast<size_t>(channels) + static_cast<size_t>(ch)]) > 1e-4f) return true;
        return false;
    };
    size_t first = 0, last = frames;
    while (first < frames && !loud(first)) ++first;
    while (last > first && !loud(last - 1)) --last;
    // With no loud frame both ends equal the frame count, an empty span. Quiet stretches between
    // loud frames stay inside.
    return {first, last};
}

bool any_output_sounds(const std::string& dir) {
    for (const std::string& wav : output_wavs(dir)) {
        std::vector<float> out;
        int ch = 0;
        // An unreadable or non-stereo file is passed over, so polling can go on.
        if (!test_support::read_wav(wav, &out, &ch, nullptr) || ch != 2) continue;
        auto [first, last] = sounding_span(out, 2);
        if (last > first) return true;
    }
    return false;
}

}  // namespace alsa_test
