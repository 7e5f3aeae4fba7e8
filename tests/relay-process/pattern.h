// SPDX-License-Identifier: MIT
// The known signal the process tests play through the relay: every frame is
// another, and none is silent, so the host engine's WAV can be matched frame
// by frame (silence there is where the device found the ring empty).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "relay_harness.h"

namespace relay_process {

// Frame k of the pattern. Exact in float, never zero, and no two frames alike
// up to k = 2^32 - 1.
void pattern_frame(uint32_t k, float* lr);

// The pattern index of a frame, or -1 when it is not a pattern frame (bit-exact).
int64_t pattern_index(const float* lr);

// Writes the pattern into a client's out ring, from frame 0 on, as a client
// that keeps its ring topped up does.
class PatternWriter {
public:
    // Tops `out` up to `queued` frames with the next frames of the pattern,
    // none at or past frame `end`; the frames written.
    uint32_t top_up(ClientRing& out, uint32_t queued, uint32_t end = std::numeric_limits<uint32_t>::max());
    // Frames written so far: the index of the next one.
    uint32_t written() const { return next_; }

private:
    uint32_t next_ = 0;
    std::vector<float> chunk_;
};

// A WAV matched against the pattern: its non-silent frames in order.
struct PatternCheck {
    bool read = false;          // the WAV could be read
    int channels = 0, rate = 0;
    uint32_t matched = 0;       // pattern frames found in order, bit-exact
    std::string mismatch;       // the first frame that was not the pattern's, or one past `frames`
    size_t silent = 0;          // silent frames up to the mismatch or the end
    size_t silent_inside = 0;   // silent frames between the first and the last pattern frame
};

// Matches `wav` against pattern frames 0 .. frames-1. The host engine's WAV
// is complete once its stream is closed.
PatternCheck check_pattern(const std::string& wav, uint32_t frames);
// The same across the WAVs of the streams that carried one client in turn
// (a reopen replaced one by the next): their frames taken one file after the
// other. `read` and `channels` are those of the last file read.
PatternCheck check_pattern_across(const std::vector<std::string>& wavs, uint32_t frames);

// The WAV's non-silent frames are exactly pattern frames 0 .. frames-1, in
// order and bit-exact (silence where the device found the ring empty is allowed).
::testing::AssertionResult wav_holds_pattern(const std::string& wav, uint32_t frames);

}  // namespace relay_process
