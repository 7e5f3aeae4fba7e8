// SPDX-License-Identifier: MIT
// Plays an impulse train through velmora-relay with the reference client
// library, keeping the out ring at the client's fill goal as velmora-play
// does, and notes when the write that carried each impulse returned.
#pragma once

#include "impulse_train.h"
#include "mono_clock.h"

#include "process.h"

#include <velmora/client.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace latency {

// A velmora-relay of its own: private socket, the host engine writing WAVs
// (and presentation times) into `output_dir` when it is not empty, and its
// control socket at <dir>/engine.
class RelayProcess {
public:
    // `extra_args` go after the relay's --socket (e.g. --max-clients 128).
    RelayProcess(const std::string& dir, const std::string& output_dir, std::vector<std::string> extra_args = {});
    ~RelayProcess();
    bool start(std::string* why);
    void stop();
    pid_t pid() const { return process_.pid(); }
    const std::string& socket() const { return socket_; }
    const std::string& control() const { return control_; }
    std::string log() const { return process_.stderr_text(); }

private:
    std::string dir_, output_dir_, socket_, control_;
    std::vector<std::string> extra_args_;
    test_support::Process process_;
    bool started_ = false;
};

struct RelayClientConfig {
    std::string socket;
    std::string control;       // the relay's engine control socket: xruns are counted when given
    bool recommended = false;  // velmora_client_options_recommended, else _init (a hello that asks for nothing)
    int32_t ms = 0;            // hello fields replacing the preset's when > 0
    int32_t bf = 0;
    int32_t fill_floor_frames = 0;  // velmora_client_options
    bool sample_stats = false;      // PlayResult::samples every 50 ms
};

// The out ring's header at one moment of the play.
struct StatSample {
    int64_t t_ns;  // CLOCK_MONOTONIC
    int32_t device_buffer, target_fill;
    uint32_t underruns;
    uint32_t fill_goal;
};

struct PlayResult {
    std::string error;             // empty when the play went through
    std::vector<int64_t> write_ns;  // per impulse: CLOCK_MONOTONIC after its write returned; -1 not written
    velmora_ack_info ack{};
    uint32_t underruns_after_1s = 0;  // ring underruns counted after the first second
    long long xruns_after_1s = -1;    // the engine's xruns after the first second; -1 not counted
    double seconds = 0;               // wall time of the play
    int64_t start_ns = 0;             // CLOCK_MONOTONIC when the play began
    std::vector<StatSample> samples;
    std::vector<std::pair<int64_t, long long>> xrun_samples;  // (CLOCK_MONOTONIC, engine xruns) every 0.5 s
};

// Sum of the xruns of the engine's output streams now, through its control
// socket; -1 when it does not answer.
long long engine_output_xruns(const std::string& control);

// Plays the whole train, drains the ring and closes the connection.
PlayResult play_through_relay(const RelayClientConfig& config, const ImpulseTrain& train);

}  // namespace latency
