// SPDX-License-Identifier: MIT
#include "mic/fifo_resampler.h"

#include <climits>
#include <cmath>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace relay {

namespace {

// One output sample from frames A and B at fraction f (f may be negative for
// -1 < pos < 0, which truncation toward zero leaves with m = 0). The operation
// order is fixed so that every build gives the same bits: float32 channel
// sums, float64 fused interpolation, float32 rounding to int16.
int16_t interpolate(float a_left, float a_right, float b_left, float b_right, double f) {
    const double a = static_cast<double>(a_left + a_right);
    const double b = static_cast<double>(b_left + b_right);
    const double t = std::fma(b, 0.5, a * -0.5);
    float v = static_cast<float>(std::fma(a, 0.5, f * t));
    if (v > 1.0f) {
        v = 1.0f;
    } else if (v < -1.0f) {
        v = -1.0f;
    } else if (v != v) {
        v = 0.0f;  // a NaN from the device: silence rather than an undefined conversion
    }
    const float s = std::fma(v, 32767.0f, v >= 0.0f ? 0.5f : -0.5f);
    return static_cast<int16_t>(static_cast<int32_t>(s));
}

void futex_wake_private(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

void fifo_resample_step(fifo_feeder* f, const void* audio, uint32_t n, const capture_format& format) {
    if (n == 0) return;
    // in_step before mic_held, both seq_cst: the feeder clears mic_held, waits
    // for in_step to be 0, and only then empties the buffer for a new reader.
    f->in_step.store(1, std::memory_order_seq_cst);
    if (f->mic_held.load(std::memory_order_seq_cst) == 0) {
        f->in_step.store(0, std::memory_order_release);
        return;
    }
    if (f->restart.exchange(0, std::memory_order_acq_rel) != 0) f->pos = 0.0;

    const uint32_t w = f->write_pos.load(std::memory_order_relaxed);  // ours alone
    const uint32_t r = f->read_pos.load(std::memory_order_acquire);
    const uint32_t free = r + FIFO_BUFFER_SAMPLES - w;
    const double step = static_cast<double>(format.rate) / static_cast<double>(FIFO_RATE);
    const double frames = static_cast<double>(n);

    double p = f->pos;
    uint32_t i = 0;
    while (p < frames && i < free) {
        const int64_t m = static_cast<int64_t>(p);  // toward zero: -0.5 gives 0
        float al, ar, bl, br;
        if (m < 0) {  // p == -1.0: from the previous block's last frame to this block's first
            al = f->last_left;
            ar = f->last_right;
            capture_frame(audio, 0, format, &bl, &br);
        } else {
            const uint32_t ma = static_cast<uint32_t>(m);
            capture_frame(audio, ma, format, &al, &ar);
            if (ma + 1 < n) {
                capture_frame(audio, ma + 1, format, &bl, &br);
            } else {
                bl = al;
                br = ar;
            }
        }
        f->buffer[(w + i) % FIFO_BUFFER_SAMPLES] = interpolate(al, ar, bl, br, p - static_cast<double>(m));
        ++i;
        p += step;
    }

    if (p < frames) {
        // The buffer is full: the samples of the rest of the block are lost.
        const double lost = std::ceil((frames - p) / step);
        f->dropped_samples.fetch_add(static_cast<uint64_t>(lost), std::memory_order_relaxed);
    }
    const double next = p - frames;
    f->pos = next < -1.0 ? -1.0 : next;
    capture_frame(audio, n - 1, format, &f->last_left, &f->last_right);
    f->write_pos.store(w + i, std::memory_order_release);
    f->in_step.store(0, std::memory_order_release);
    f->wake_seq.fetch_add(1, std::memory_order_release);
    futex_wake_private(&f->wake_seq);
}

}  // namespace relay
