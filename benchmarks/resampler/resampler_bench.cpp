// SPDX-License-Identifier: MIT
// The ALSA plugin's rate conversion candidates, libsoxr and speexdsp, measured
// as the plugin uses them: interleaved stereo float, fed in the small chunks
// an application's periods give (down to one frame a call), between the
// client rates and the relay's 48000 Hz.
//
// For each converter and setting it prints
//   cpu_ms/s   CPU time per second of stereo audio converted (thread CPU
//              clock, the best of three runs), at 441-frame and at 14-frame
//              calls
//   ripple_dB  the largest deviation of the gain from the 1 kHz gain over
//              20 Hz..20 kHz (and up to 0.45 of the lower rate below 44.1 kHz)
//   alias_dB   the loudest thing that is not the tone: for tones across the
//              passband, the residue after a least-squares fit of the tone,
//              and for tones above the lower rate's Nyquist (which must
//              vanish) their whole output; relative to the tone's level
//   delay      the converter's delay in output frames at the start
//   lumps      the most output frames a call held back beyond the converter's
//              steady delay: how unevenly output follows input
// "soxr HQ8" is HQ with the smallest DFT sizes soxr takes (2^8), its least
// lumpy setting. The plugin uses speexdsp at quality 5
// (alsa-plugin/src/rate_converter.h says why).
//
// Run: build/plain/benchmarks/resampler/resampler_bench
#include <soxr.h>
#include <speex/speex_resampler.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr int kChannels = 2;

// One converter instance behind one interface: frames in, frames out.
class Converter {
public:
    virtual ~Converter() = default;
    // Converts up to in_frames, writes up to out_cap frames; returns the
    // frames written, sets *used to the input frames taken.
    virtual size_t process(const float *in, size_t in_frames, size_t *used, float *out, size_t out_cap) = 0;
};

class Soxr final : public Converter {
public:
    Soxr(double in_rate, double out_rate, unsigned long recipe, unsigned small_dft = 0) {
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(recipe, 0);
        soxr_runtime_spec_t rt = soxr_runtime_spec(1);
        if (small_dft) rt.log2_min_dft_size = rt.log2_large_dft_size = small_dft;
        soxr_error_t e = nullptr;
        s_ = soxr_create(in_rate, out_rate, kChannels, &e, &io, &q, &rt);
        if (e) std::fprintf(stderr, "soxr_create: %s\n", e);
    }
    ~Soxr() override { soxr_delete(s_); }
    size_t process(const float *in, size_t in_frames, size_t *used, float *out, size_t out_cap) override {
        size_t done = 0;
        soxr_process(s_, in, in_frames, used, out, out_cap, &done);
        return done;
    }

private:
    soxr_t s_ = nullptr;
};

class Speex final : public Converter {
public:
    Speex(unsigned in_rate, unsigned out_rate, int quality) {
        int err = 0;
        s_ = speex_resampler_init(kChannels, in_rate, out_rate, quality, &err);
        speex_resampler_skip_zeros(s_);
    }
    ~Speex() override { speex_resampler_destroy(s_); }
    size_t process(const float *in, size_t in_frames, size_t *used, float *out, size_t out_cap) override {
        spx_uint32_t i = static_cast<spx_uint32_t>(in_frames), o = static_cast<spx_uint32_t>(out_cap);
        speex_resampler_process_interleaved_float(s_, in, &i, out, &o);
        *used = i;
        return o;
    }

private:
    SpeexResamplerState *s_ = nullptr;
};

struct Candidate {
    std::string name;
    std::unique_ptr<Converter> (*make)(unsigned in, unsigned out);
};

std::unique_ptr<Converter> soxr_lq(unsigned i, unsigned o) { return std::make_unique<Soxr>(i, o, SOXR_LQ); }
std::unique_ptr<Converter> soxr_mq(unsigned i, unsigned o) { return std::make_unique<Soxr>(i, o, SOXR_MQ); }
std::unique_ptr<Converter> soxr_hq(unsigned i, unsigned o) { return std::make_unique<Soxr>(i, o, SOXR_HQ); }
std::unique_ptr<Converter> soxr_vhq(unsigned i, unsigned o) { return std::make_unique<Soxr>(i, o, SOXR_VHQ); }
std::unique_ptr<Converter> soxr_hq8(unsigned i, unsigned o) { return std::make_unique<Soxr>(i, o, SOXR_HQ, 8); }
std::unique_ptr<Converter> speex3(unsigned i, unsigned o) { return std::make_unique<Speex>(i, o, 3); }
std::unique_ptr<Converter> speex5(unsigned i, unsigned o) { return std::make_unique<Speex>(i, o, 5); }
std::unique_ptr<Converter> speex8(unsigned i, unsigned o) { return std::make_unique<Speex>(i, o, 8); }
std::unique_ptr<Converter> speex10(unsigned i, unsigned o) { return std::make_unique<Speex>(i, o, 10); }

double thread_cpu_s() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::vector<float> stereo_sine(size_t frames, double hz, unsigned rate, double amplitude) {
    std::vector<float> s(frames * kChannels);
    for (size_t i = 0; i < frames; ++i) {
        float v = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / rate));
        s[2 * i] = s[2 * i + 1] = v;
    }
    return s;
}

// Feeds `in` in calls of `chunk` frames; returns the output. *lumps: the
// most frames any call's total output fell behind the steady relation
// in_total * ratio - delay, once past the start.
std::vector<float> run(Converter &c, const std::vector<float> &in, size_t chunk, double ratio, double *delay,
                       double *lumps) {
    const size_t frames = in.size() / kChannels;
    std::vector<float> out(static_cast<size_t>(static_cast<double>(frames) * ratio + 4096) * kChannels);
    size_t fed = 0, made = 0;
    std::vector<std::pair<size_t, size_t>> trace;
    while (fed < frames) {
        size_t n = std::min(chunk, frames - fed), used = 0;
        size_t got = c.process(in.data() + fed * kChannels, n, &used, out.data() + made * kChannels,
                               out.size() / kChannels - made);
        fed += used;
        made += got;
        trace.emplace_back(fed, made);
        if (used == 0 && got == 0) break;
    }
    out.resize(made * kChannels);
    // Steady delay: the smallest lag over the second half.
    double lag_min = 1e18, lag_max = 0;
    for (size_t k = trace.size() / 2; k < trace.size(); ++k) {
        double lag = static_cast<double>(trace[k].first) * ratio - static_cast<double>(trace[k].second);
        lag_min = std::min(lag_min, lag);
        lag_max = std::max(lag_max, lag);
    }
    if (delay) *delay = lag_min;
    if (lumps) *lumps = lag_max - lag_min;
    return out;
}

// Least-squares amplitude of a sine at hz in channel 0 of out[first, last),
// and the RMS of what remains.
void fit(const std::vector<float> &s, size_t first, size_t last, double hz, unsigned rate, double *amp,
         double *residue_rms) {
    double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
    for (size_t i = first; i < last; ++i) {
        double ph = 2 * M_PI * hz * static_cast<double>(i) / rate, y = s[2 * i];
        double si = std::sin(ph), co = std::cos(ph);
        ss += si * si, cc += co * co, sc += si * co, ys += y * si, yc += y * co;
    }
    double det = ss * cc - sc * sc, a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double r2 = 0;
    for (size_t i = first; i < last; ++i) {
        double ph = 2 * M_PI * hz * static_cast<double>(i) / rate;
        double e = s[2 * i] - (a * std::sin(ph) + b * std::cos(ph));
        r2 += e * e;
    }
    *amp = std::hypot(a, b);
    *residue_rms = std::sqrt(r2 / static_cast<double>(last - first));
}

double db(double x) { return 20 * std::log10(std::max(x, 1e-12)); }

struct Quality {
    double ripple_db = 0, alias_db = -300, delay = 0, lumps = 0;
};

Quality measure_quality(const Candidate &cand, unsigned in_rate, unsigned out_rate) {
    Quality q;
    const double ratio = static_cast<double>(out_rate) / in_rate;
    const unsigned low = std::min(in_rate, out_rate);
    const double top = std::min(20000.0, 0.45 * low);
    const size_t frames = in_rate / 2;  // half a second a tone
    auto level = [&](double hz, double *residue, double *delay, double *lumps) {
        auto c = cand.make(in_rate, out_rate);
        std::vector<float> out = run(*c, stereo_sine(frames, hz, in_rate, 0.5), 441, ratio, delay, lumps);
        size_t n = out.size() / kChannels;
        double amp = 0, res = 0;
        // Past the start; the converter's delay shifts the phase, which the
        // fit absorbs.
        fit(out, n / 4, n - n / 8, hz, out_rate, &amp, &res);
        if (residue) *residue = res;
        return amp;
    };
    double ref = level(1000, nullptr, &q.delay, &q.lumps);
    for (double hz = 20; hz <= top; hz *= 1.12) {
        double residue = 0;
        double amp = level(hz, &residue, nullptr, nullptr);
        q.ripple_db = std::max(q.ripple_db, std::fabs(db(amp / ref)));
        q.alias_db = std::max(q.alias_db, db(residue * std::sqrt(2.0) / amp));
    }
    // Above the lower rate's Nyquist (only when converting down, where a
    // tone there would fold back into the band): what comes out is alias.
    if (out_rate < in_rate) {
        for (double hz = 0.55 * out_rate; hz < 0.5 * in_rate; hz += 0.02 * out_rate) {
            auto c = cand.make(in_rate, out_rate);
            std::vector<float> out = run(*c, stereo_sine(frames, hz, in_rate, 0.5), 441, ratio, nullptr, nullptr);
            size_t n = out.size() / kChannels;
            double r2 = 0;
            for (size_t i = n / 4; i < n; ++i) r2 += static_cast<double>(out[2 * i]) * out[2 * i];
            double rms = std::sqrt(r2 / static_cast<double>(n - n / 4));
            q.alias_db = std::max(q.alias_db, db(rms * std::sqrt(2.0) / 0.5));
        }
    }
    return q;
}

double cpu_ms_per_s(const Candidate &cand, unsigned in_rate, unsigned out_rate, size_t chunk) {
    const size_t frames = in_rate * 4;  // four seconds of audio
    std::vector<float> in = stereo_sine(frames, 997, in_rate, 0.5);
    double best = 1e9;
    for (int round = 0; round < 3; ++round) {
        auto c = cand.make(in_rate, out_rate);
        double t0 = thread_cpu_s();
        (void)run(*c, in, chunk, static_cast<double>(out_rate) / in_rate, nullptr, nullptr);
        best = std::min(best, thread_cpu_s() - t0);
    }
    return best * 1000.0 / 4.0;
}

}  // namespace

int main() {
    const Candidate candidates[] = {
        {"soxr LQ", soxr_lq},      {"soxr MQ", soxr_mq},      {"soxr HQ", soxr_hq},    {"soxr VHQ", soxr_vhq}, {"soxr HQ8", soxr_hq8},
        {"speex 3", speex3},       {"speex 5", speex5},       {"speex 8", speex8},     {"speex 10", speex10},
    };
    struct Pair {
        unsigned in, out;
    } pairs[] = {{44100, 48000}, {8000, 48000}, {96000, 48000}, {48000, 44100}, {48000, 8000}};
    std::printf("%-9s %-12s %9s %9s %9s %9s %7s %6s\n", "converter", "rates", "cpu441", "cpu14", "ripple_dB",
                "alias_dB", "delay", "lumps");
    std::printf("%-9s %-12s %9s %9s\n", "", "", "(ms/s)", "(ms/s)");
    for (const Pair &p : pairs) {
        for (const Candidate &c : candidates) {
            Quality q = measure_quality(c, p.in, p.out);
            double cpu_big = cpu_ms_per_s(c, p.in, p.out, 441), cpu_small = cpu_ms_per_s(c, p.in, p.out, 14);
            char rates[32];
            std::snprintf(rates, sizeof rates, "%u>%u", p.in, p.out);
            std::printf("%-9s %-12s %9.3f %9.3f %9.3f %9.1f %7.1f %6.1f\n", c.name.c_str(), rates, cpu_big, cpu_small,
                        q.ripple_db, q.alias_db, q.delay, q.lumps);
            std::fflush(stdout);
        }
    }
    return 0;
}
