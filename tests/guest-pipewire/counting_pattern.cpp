// SPDX-License-Identifier: MIT
#include "counting_pattern.h"

#include <sndfile.h>

#include <cmath>

namespace guest_pipewire {

namespace {
// The low part counts 1..kSpan, the high part 1..: zero never appears, so
// silence is never mistaken for a frame.
constexpr int64_t kSpan = 16000;
}  // namespace

// True only if the file was opened, written in full and closed without error. The high part fits a
// 16-bit sample for up to 32767 * 16000 frames.
bool write_counting_wav(const std::string& path, size_t frames) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    std::vector<short> s(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        // Frame 0 is (1, 1), frame 15999 is (16000, 1) and frame 16000 is (1, 2).
        s[2 * i] = static_cast<short>(1 + static_cast<int64_t>(i) % kSpan);
        s[2 * i + 1] = static_cast<short>(1 + static_cast<int64_t>(i) / kSpan);
    }
    const bool ok = sf_write_short(f, s.data(), static_cast<sf_count_t>(s.size())) == static_cast<sf_count_t>(s.size());
    // sf_close stands first so that the file is closed even after a short write.
    return sf_close(f) == 0 && ok;
}

std::vector<int64_t> decode_counting(const std::vector<float>& samples) {
    // Every frame starts as -1, and the checks below simply skip those that carry no number.
    std::vector<int64_t> out(samples.size() / 2, -1);
    for (size_t i = 0; i < out.size(); ++i) {
        const double l = samples[2 * i] * 32768.0, r = samples[2 * i + 1] * 32768.0;
        const long li = std::lround(l), ri = std::lround(r);
        // Exactly on the 16-bit grid, or it is not ours.
        if (std::fabs(l - li) > 1e-3 || std::fabs(r - ri) > 1e-3) continue;
        if (li < 1 || li > kSpan || ri < 1) continue;
        // The inverse of write_counting_wav: (1, 2) gives 1 * 16000 + 0 = 16000.
        out[i] = (ri - 1) * kSpan + (li - 1);
    }
    return out;
}

// Silence before the first number or after the last is not a gap. For -1, 5, 6, -1, -1, 9 the
// result is first 5, last 9, three numbered, one jump (9 after 6) and one gap.
PatternCheck check_counting(const std::vector<int64_t>& numbers) {
    PatternCheck c;
    bool in_gap = false;
    for (int64_t n : numbers) {
        if (n < 0) {
            in_gap = c.numbered > 0;
            continue;
        }
        if (c.numbered == 0) {
            c.first = n;
        } else {
            if (n != c.last + 1) ++c.jumps;
            if (in_gap) ++c.gaps;
        }
        in_gap = false;
        c.last = n;
        ++c.numbered;
    }
    return c;
}

PatternCheck check_counting_resampled(const std::vector<float>& samples, double max_rate_off, size_t settle) {
    PatternCheck c;
    bool in_gap = false;
    size_t prev_i = 0;
    double prev_f = 0;
    for (size_t i = 0; i < samples.size() / 2; ++i) {
        const double l = samples[2 * i] * 32768.0, r = samples[2 * i + 1] * 32768.0;
        // Less than half a 16-bit step on both sides is silence. Only this opens a gap; frames
        // left unread below do not.
        if (std::fabs(l) < 0.5 && std::fabs(r) < 0.5) {
            in_gap = c.numbered > 0;
            continue;
        }
        const long ri = std::lround(r);
        // The high part rings too where it steps, at the low part's wrap:
        // frames it is not exact in are left unread.
        if (ri < 1 || std::fabs(r - ri) > 2e-3 || l < kWrapGuard || l > kSpan - kWrapGuard) continue;
        // The low part keeps its fraction: l = 500.25 with ri = 2 gives 16000 + 499.25 = 16499.25.
        const double f = double(ri - 1) * kSpan + (l - 1);
        if (c.numbered == 0) {
            c.first = std::llround(f);
        } else {
            const double frames = double(i - prev_i);
            // The number must have advanced by as many frames as the output did since the last one
            // read, so unread frames around a wrap are no jump. After 400 frames at a max_rate_off
            // of 2e-3 the allowance is 0.5 + 0.8 = 1.3 frames. Whether a jump is a settling one
            // depends on its position in the output, not on its number.
            if (std::fabs(f - prev_f - frames) > 0.5 + frames * max_rate_off) ++(i < settle ? c.settling_jumps : c.jumps);
            if (in_gap) ++c.gaps;
        }
        in_gap = false;
        prev_i = i;
        prev_f = f;
        c.last = std::llround(f);
        ++c.numbered;
    }
    return c;
}

}  // namespace guest_pipewire
