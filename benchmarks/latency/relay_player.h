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
#include <vector>

namespace latency {

// A velmora-relay of its own: private socket, the host engine writing WAVs
// (and presentation times) into `output_dir` when it is not empty, and its
// control socket at <dir>/engine.
class RelayProcess {
public:
    RelayProcess(const std::string& dir, const std::string& output_dir);
    ~RelayProcess();
    bool start(std::string* why);
    void stop();
    pid_t pid() const { return process_.pid(); }
    const std::string& socket() const { return socket_; }
    const std::string& control() const { return control_; }

private:
    std::string dir_, output_dir_, socket_, control_;
    test_support::Process process_;
    bool started_ = false;
};

struct RelayClientConfig {
    std::string socket;
    int32_t ms = 0;  // hello fields; 0 = not given (relay defaults)
    int32_t bf = 0;
    int32_t fill_floor_frames = 0;  // velmora_client_options: 0 = two bursts
};

struct PlayResult {
    std::string error;             // empty when the play went through
    std::vector<int64_t> write_ns;  // per impulse: CLOCK_MONOTONIC after its write returned; -1 not written
    velmora_ack_info ack{};
    uint32_t underruns_after_1s = 0;  // ring underruns counted after the first second
    double seconds = 0;               // wall time of the play
};

// Plays the whole train, drains the ring and closes the connection.
PlayResult play_through_relay(const RelayClientConfig& config, const ImpulseTrain& train);

}  // namespace latency
