// SPDX-License-Identifier: MIT
#include "play_loop.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <vector>

#include "play_options.h"

namespace velmora::play {

namespace {

constexpr uint32_t kChunkFrames = 2048;
constexpr int64_t kMs = 1000000;
constexpr int64_t kCsvPeriodNs = 10 * kMs;
constexpr int64_t kLinePeriodNs = 100 * kMs;
constexpr int64_t kCheckPeriodNs = 250 * kMs;
constexpr int64_t kIdlePeriodNs = 250 * kMs;
constexpr int64_t kDrainSlackNs = 3000 * kMs; // beyond the queued frames' own duration

int64_t now_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

// Periodic work between writes: CSV rows, the live line, a liveness check.
class Ticker {
public:
    Ticker(velmora_client *c, StatsLine &line, StatsCsv &csv)
        : c_(c), line_(line), csv_(csv), start_(now_ns()), next_csv_(start_), next_line_(start_),
          next_check_(start_ + kCheckPeriodNs) {}

    // 0, or a library code when the relay is gone.
    int tick() {
        int64_t now = now_ns();
        if ((csv_.is_open() && now >= next_csv_) || (line_.enabled() && now >= next_line_)) {
            velmora_ring_stats s{};
            velmora_client_out_stats(c_, &s);
            if (csv_.is_open() && now >= next_csv_) {
                csv_.record(static_cast<double>(now - start_) / 1e9, s);
                next_csv_ += kCsvPeriodNs;
                if (next_csv_ <= now) next_csv_ = now + kCsvPeriodNs; // late: no burst of catch-up rows
            }
            if (line_.enabled() && now >= next_line_) {
                line_.update(s, velmora_client_latency_frames(c_));
                next_line_ = now + kLinePeriodNs;
            }
        }
        if (now >= next_check_) {
            next_check_ = now + kCheckPeriodNs;
            return velmora_client_check(c_);
        }
        return 0;
    }

    // How long a wait may last before the next tick is due, ms (at least 1).
    int32_t wait_ms() const {
        int64_t next = next_check_;
        if (csv_.is_open()) next = std::min(next, next_csv_);
        if (line_.enabled()) next = std::min(next, next_line_);
        int64_t left = std::min(next - now_ns(), kIdlePeriodNs);
        return static_cast<int32_t>(std::max<int64_t>(left / kMs, 1));
    }

private:
    velmora_client *c_;
    StatsLine &line_;
    StatsCsv &csv_;
    int64_t start_, next_csv_, next_line_, next_check_;
};

int relay_gone(StatsLine &line, int code) {
    line.finish();
    std::fprintf(stderr, "velmora-play: playback stopped: %s\n", velmora_strerror(code));
    return kExitPlaybackFailed;
}

// Lets the frames still queued play out. Returns an exit code.
int drain(velmora_client *c, Ticker &ticker, StatsLine &line, const volatile sig_atomic_t *stop_signals) {
    velmora_ring_stats s{};
    velmora_client_out_stats(c, &s);
    const int64_t deadline = now_ns() + int64_t{s.fill} * 1000000000 / 48000 + kDrainSlackNs;
    for (;;) {
        if (*stop_signals >= 2) return kExitOk; // asked twice: stop at once
        int rc = velmora_client_wait(c, VELMORA_WAIT_OUT_FILL_AT_MOST, 0, ticker.wait_ms());
        if (rc == VELMORA_OK) break;
        if (rc == VELMORA_ERROR_CLOSED) return relay_gone(line, rc);
        if (int gone = ticker.tick()) return relay_gone(line, gone);
        if (now_ns() > deadline) {
            velmora_client_out_stats(c, &s);
            line.finish();
            std::fprintf(stderr, "velmora-play: the relay stopped playing; %u queued frames were not played\n",
                         s.fill);
            return kExitPlaybackFailed;
        }
    }
    // The last frames left the ring; give the device buffer time to play them.
    velmora_client_out_stats(c, &s);
    int64_t tail_ns = int64_t{std::max(s.device_buffer, 0) + std::max(s.burst, 0)} * 1000000000 / 48000;
    timespec ts{static_cast<time_t>(tail_ns / 1000000000), static_cast<long>(tail_ns % 1000000000)};
    while (nanosleep(&ts, &ts) != 0 && *stop_signals < 2) {
    }
    return kExitOk;
}

// A producer that misses its deadline now and then: about once a second
// (0.5 to 1.5 s apart) one write comes a random 0..max_ms ms late. Rare lates
// of random size let the relay's target fill climb in steps over a run rather
// than all at once. A fixed seed makes runs comparable.
class WriteJitter {
public:
    explicit WriteJitter(uint32_t max_ms) : max_us_(max_ms * 1000) {}
    void delay() {
        if (max_us_ == 0) return;
        const int64_t now = now_ns();
        if (next_ns_ == 0) next_ns_ = now + gap_ns();
        if (now < next_ns_) return;
        uint32_t us = std::uniform_int_distribution<uint32_t>(0, max_us_)(rng_);
        timespec ts{static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
        nanosleep(&ts, nullptr); // a stop signal cuts it short; the loop sees the flag
        next_ns_ = now_ns() + gap_ns();
    }

private:
    int64_t gap_ns() { return std::uniform_int_distribution<int64_t>(500 * kMs, 1500 * kMs)(rng_); }

    uint32_t max_us_;
    int64_t next_ns_ = 0;
    std::minstd_rand rng_{1};
};

} // namespace

int run_play_loop(velmora_client *c, FrameSource &source, StatsLine &line, StatsCsv &csv,
                  const volatile sig_atomic_t *stop_signals, uint32_t jitter_ms) {
    Ticker ticker(c, line, csv);
    WriteJitter jitter(jitter_ms);
    std::vector<float> buf(std::size_t{kChunkFrames} * 2);
    uint32_t pending = 0, pos = 0;
    int result = kExitOk;

    while (*stop_signals == 0) {
        if (pending == 0) {
            long n = source.read(buf.data(), kChunkFrames);
            if (n == FrameSource::kInterrupted) continue;
            if (n == FrameSource::kFailed) {
                line.finish();
                std::fprintf(stderr, "velmora-play: %s\n", source.error().c_str());
                result = kExitInput;
                break; // play out what was read
            }
            if (n == 0) break;
            pending = static_cast<uint32_t>(n);
            pos = 0;
        }
        jitter.delay();
        int32_t w = velmora_client_write_to_goal(c, buf.data() + std::size_t{pos} * 2, pending);
        if (w < 0) return relay_gone(line, w);
        pos += static_cast<uint32_t>(w);
        pending -= static_cast<uint32_t>(w);
        if (int gone = ticker.tick()) return relay_gone(line, gone);
        if (pending > 0) {
            // At the goal: sleep until the relay has taken frames.
            int rc = velmora_client_wait(c, VELMORA_WAIT_OUT_BELOW_GOAL, 0, ticker.wait_ms());
            if (rc == VELMORA_ERROR_CLOSED) return relay_gone(line, rc);
        }
    }
    // The last frame is in: the ring running dry from here is the end, not an
    // underrun. A relay that is gone shows in the drain.
    (void)velmora_client_control(c, VELMORA_CTL_DRAINING, 0);
    int drained = drain(c, ticker, line, stop_signals);
    ticker.tick();
    line.finish();
    return result != kExitOk ? result : drained;
}

} // namespace velmora::play
