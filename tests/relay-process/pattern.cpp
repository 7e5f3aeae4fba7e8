// SPDX-License-Identifier: MIT
#include "pattern.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace relay_process {

// Left carries k mod 2^16, right k / 2^16: both in steps float holds exactly.
void pattern_frame(uint32_t k, float* lr) {
    // Turns a frame number into a stereo pair and back, feeds the pairs to a client's ring, and
    // looks for lost, repeated or altered frames in the WAVs that come out. PatternWriter and
    // check_pattern_across both count up from frame 0 through pattern_frame, so the formula here
    // must stay exact in float for their byte comparisons to hold. check_pattern and
    // wav_holds_pattern are built on check_pattern_across.
    lr[0] = 0.125f + static_cast<float>(k % 65536) / 131072.0f;
    // The + 1 makes the right channel step from the first block on: k = 65537 gives 0.125 +
    // 1/131072 on the left and -0.0625 - 2/64 = -0.09375 on the right.
    lr[1] = -0.0625f - static_cast<float>(k / 65536 + 1) / 64.0f;
}

int64_t pattern_index(const float* lr) {
    const long lo = std::lround((lr[0] - 0.125f) * 131072.0f);
    const long hi = std::lround((-lr[1] - 0.0625f) * 64.0f) - 1;
    if (lo < 0 || lo >= 65536 || hi < 0 || hi >= 65536) return -1;
    const uint32_t k = static_cast<uint32_t>(hi * 65536 + lo);
    float want[2];
    pattern_frame(k, want);
    // Rounding also accepts values close to a frame's, so the frame is built again and compared
    // bit by bit.
    return std::memcmp(want, lr, sizeof want) == 0 ? k : -1;
}

uint32_t PatternWriter::top_up(ClientRing& out, uint32_t queued, uint32_t end) {
    const uint32_t fill = out.fill();
    // Has to come before the subtractions below, which are unsigned and would wrap.
    if (fill >= queued || next_ >= end) return 0;
    const uint32_t n = std::min(queued - fill, end - next_);
    chunk_.resize(static_cast<size_t>(n) * 2);
    for (uint32_t i = 0; i < n; ++i) pattern_frame(next_ + i, &chunk_[i * 2]);
    out.write(chunk_.data(), n);
    next_ += n;
    return n;
}

PatternCheck check_pattern(const std::string& wav, uint32_t frames) { return check_pattern_across({wav}, frames); }

PatternCheck check_pattern_across(const std::vector<std::string>& wavs, uint32_t frames) {
    PatternCheck r;
    size_t silent_run = 0;
    for (const std::string& wav : wavs) {
        std::vector<float> out;
        r.read = test_support::read_wav(wav, &out, &r.channels, &r.rate);
        if (!r.read || r.channels != 2) return r;
        for (size_t f = 0; f + 1 < out.size(); f += 2) {
            if (out[f] == 0.0f && out[f + 1] == 0.0f) {
                ++r.silent;
                // Held back until another pattern frame follows, so silence at the end does not
                // count as inside. The run carries over from file to file, so a gap between two
                // streams does.
                if (r.matched > 0) ++silent_run;
                continue;
            }
            if (r.matched >= frames) {
                r.mismatch = "more than the " + std::to_string(frames) + " frames written";
                return r;
            }
            float want[2];
            pattern_frame(r.matched, want);
            if (std::memcmp(&out[f], want, sizeof want) != 0) {
                r.mismatch = "frame " + std::to_string(r.matched) + ": " + std::to_string(out[f]) + " " +
                             std::to_string(out[f + 1]) + " instead of " + std::to_string(want[0]) + " " +
                             std::to_string(want[1]);
                return r;
            }
            r.silent_inside += silent_run;
            silent_run = 0;
            ++r.matched;
        }
    }
    return r;
}

::testing::AssertionResult wav_holds_pattern(const std::string& wav, uint32_t frames) {
    const PatternCheck r = check_pattern(wav, frames);
    if (!r.read) return ::testing::AssertionFailure() << "cannot read " << wav;
    if (r.channels != 2) return ::testing::AssertionFailure() << wav << ": " << r.channels << " channels";
    if (!r.mismatch.empty()) return ::testing::AssertionFailure() << wav << ": " << r.mismatch;
    // A missing tail causes no mismatch, only a lower count.
    if (r.matched != frames)
        return ::testing::AssertionFailure() << wav << ": " << r.matched << " of " << frames << " frames";
    return ::testing::AssertionSuccess();
}

}  // namespace relay_process
