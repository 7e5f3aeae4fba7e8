// SPDX-License-Identifier: MIT
// Plays an impulse train into a PulseAudio sink with libpulse's simple API
// and asks pa_simple_get_latency() right after each write that carried an
// impulse: what PulseAudio reports, to hold against when the frame really
// played.
//
// PulseAudio's latency of a playback stream is the time until a frame
// written now is heard. After the write that ends at stream frame `end`, a
// latency L asked at time `asked` puts frame f at
//   asked + L - (end - f) / rate.
// The true latency of that moment is the same sum with the frame's real
// presentation time: true = presented(f) - asked + (end - f) / rate.
#pragma once

#include "impulse_train.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace latency {

struct PulsePlayConfig {
    std::string server;                  // as libpulse takes it, "unix:/path"
    std::string sink;                    // the sink's name
    int tlength_ms = 20;                 // target length of the stream's buffer
    bool float_samples = true;           // float32le, else s16le
    int32_t chunk_frames = 192;          // frames per write
    // The playing thread and libpulse's, which inherits it, run with
    // real-time scheduling where allowed (root), else at nice -10, else as
    // they are: as a player that keeps pictures in step with the audio would.
    bool high_priority = false;
};

struct ReportedPlay {
    std::string error;  // empty when the play went through
    // Per impulse; -1 when it was not written.
    std::vector<int64_t> asked_ns;        // CLOCK_MONOTONIC when the latency was asked (mid-call)
    std::vector<int64_t> ask_span_ns;     // how long pa_simple_get_latency() took
    std::vector<int64_t> reported_usec;   // what pa_simple_get_latency() said
    std::vector<int32_t> frames_after;    // frames written after the impulse in that write (end - f)
    double seconds = 0;                   // wall time of the play
};

// Plays the whole train and drains the stream, on a thread of its own.
// `between_writes`, when given, runs on that thread after every write with
// the stream frame written up to; threads it starts inherit its scheduling.
ReportedPlay play_reporting_latency(const PulsePlayConfig& config, const ImpulseTrain& train,
                                    const std::function<void(int64_t)>& between_writes = {});

// One impulse: the true and the reported latency in ms, as above.
struct LatencySample {
    int impulse = 0;
    int64_t asked_ns = 0;
    double true_ms = 0;
    double reported_ms = 0;
    double difference_ms() const { return reported_ms - true_ms; }
};

// A figure that took longer than this to get (the player's thread was
// preempted, or waited for libpulse's lock) belongs to no one moment closer
// than that: it cannot be held against the truth to a millisecond or two.
inline constexpr int64_t kLongestClearAskNs = 1'000'000;

// Joins a play with the presentation times of its impulses (impulse index ->
// CLOCK_MONOTONIC ns). Impulses written but never presented are counted in
// *missing; those whose figure took longer than kLongestClearAskNs to get are
// left out, and counted in *unclear when it is given.
std::vector<LatencySample> latency_samples(const ReportedPlay& play, const std::map<int, int64_t>& presented,
                                           size_t* missing, size_t* unclear = nullptr);

// The q-quantile (0..1) of the values, nearest rank; 0 for none.
double quantile(std::vector<double> values, double q);

}  // namespace latency
