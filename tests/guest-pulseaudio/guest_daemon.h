// SPDX-License-Identifier: MIT
// A guest PulseAudio with module-velmora-sink and module-velmora-source on
// a real velmora-relay (host engine, presentation log, capture tone), whose
// socket lives in a directory of the test's own so that a relay started
// again after a kill listens where the modules look.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "pulse_daemon.h"
#include "relay_harness.h"

namespace guest_pa {

using namespace std::chrono_literals;

inline constexpr double kCaptureHz = 1125.0;
inline constexpr const char* kSink = "guest_out";
inline constexpr const char* kSource = "guest_in";

class GuestDaemon {
public:
    GuestDaemon() : socket_(socket_dir_.file("velmora-relay")) {}

    // Starts (again) a relay on the shared socket; false with its log in *why.
    bool start_relay(std::string* why);
    relay_process::Relay& relay() { return *relay_; }
    // Ends the relay by its pid with SIGKILL and waits for it.
    void kill_relay();
    // Starts the daemon with both modules loaded on the relay's socket,
    // plus `extra` load lines.
    bool start_daemon(std::string* why, const std::vector<std::string>& extra = {});
    // The next start_daemon() runs the daemon at real-time priority where
    // allowed (test_support::PulseDaemonConfig::high_priority).
    void set_high_priority(bool on) { high_priority_ = on; }
    test_support::PulseDaemon& daemon() { return *daemon_; }
    // After a player of `frames` counting frames ended: waits until the
    // relay's output holds the last one (a drain ends once the daemon
    // rendered it, not once the relay played it, and the output file is
    // brought up to date four times a second), then stops the daemon and the
    // relay. False with *why when the frame never came or the daemon did not
    // stop; both are stopped in any case.
    bool stop_after_last_frame(int64_t frames, std::string* why);
    const std::string& socket_path() const { return socket_; }
    std::string file(const std::string& name) const { return socket_dir_.file(name); }

private:
    bool high_priority_ = false;
    test_support::TempDir socket_dir_;
    std::string socket_;
    std::vector<std::unique_ptr<relay_process::Relay>> old_relays_;  // killed, kept for their WAVs
    std::unique_ptr<relay_process::Relay> relay_;
    std::unique_ptr<test_support::PulseDaemon> daemon_;  // declared last: stops first
};

// A float WAV of `frames` stereo frames counting from 0: left carries the
// frame number modulo 32768, right the number of the 32768-frame block,
// both exact in float, so every frame found in the output is named.
bool write_counting_wav(const std::string& path, int64_t frames);
// The two samples of counting frame `k`.
void counting_samples(int64_t k, float* left, float* right);
// The frame number a counting frame carries, or -1 for anything else.
int64_t counting_frame(float left, float right);

// One output stream of a relay, read back: the counting frame at each of
// its frames (-1 where it played anything else).
struct CountedOutput {
    std::string wav;
    std::vector<int64_t> frames;
    bool counted() const;  // it carries at least one counting frame
};
std::vector<CountedOutput> counted_outputs(const std::string& dir);

// The play of a counting file of `frames` frames as a relay's outputs hold
// it: every output that carries counting frames must hold 0 .. frames-1,
// each once and in order.
struct CountingPlay {
    bool found = false;  // some output carried counting frames
    std::string fault;   // empty when whole and in order, else what and where
    size_t gaps = 0;     // other frames between the first counting frame and the last: underruns
};
CountingPlay counting_play(const std::string& dir, int64_t frames);

// The highest counting frame in a relay's outputs so far, or -1. A drain
// (paplay's, pacat's end) is acknowledged once the daemon rendered the last
// frame, not once the relay played it: a test that stops the daemon right
// after its player ended waits for this first.
int64_t last_counting_frame(const std::string& dir);

// What the engine wrote for each output stream of a relay: output-<id>.wav.
std::vector<std::string> output_wavs(const std::string& dir);
// (frame, presented_ns) rows of output-<id>.presentation.csv.
struct PresentedBurst {
    int64_t frame = 0, frames = 0, presented_ns = 0;
};
std::vector<PresentedBurst> presentation_rows(const std::string& csv);
// When the frame at `index` of that stream was presented (-1 when not listed).
int64_t presented_at(const std::vector<PresentedBurst>& rows, int64_t index);

// The figures `pactl list sinks` prints: "Latency: <n> usec, configured
// <n> usec", in ms, one per sink.
struct PactlLatency {
    double latency_ms, configured_ms;
};
std::vector<PactlLatency> pactl_sink_latencies(test_support::PulseDaemon& d);

int64_t monotonic_ns();
// Size of a file, 0 when there is none.
off_t file_size(const std::string& path);
// Frequency of a channel from zero crossings over [first, last).
double zero_cross_hz(const std::vector<float>& s, int channels, size_t first, size_t last, int rate);

}  // namespace guest_pa
