// SPDX-License-Identifier: MIT
// A guest PipeWire on the relay for one test: Debian's pipewire with the
// module loaded from the installable pipewire.conf.d snippet, WirePlumber,
// a private D-Bus session bus, all on a private runtime directory whose
// velmora-relay socket is the default the snippet uses. Relays are started
// on that socket by the test, so it can kill one and start the next.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.h"

namespace guest_pipewire {

// The host engine's capture tone, Hz: not a divisor of 48000, so that a
// lost span shows in the phase.
inline constexpr double kCaptureHz = 1125.0;

// One velmora-relay on the host engine, writing its output into `out_dir`.
class RelayInstance {
public:
    // `presentation`: the engine also logs when each burst was presented.
    RelayInstance(const std::string& socket, const std::string& out_dir, const std::string& control,
                  bool presentation = false);
    ~RelayInstance();
    bool started() const { return started_; }
    test_support::Process& process() { return proc_; }
    std::string log() const { return proc_.stderr_text(); }
    const std::string& out_dir() const { return out_dir_; }

private:
    test_support::Process proc_;
    std::string out_dir_;
    bool started_ = false;
};

class GuestPipeWire {
public:
    // `profiler`: the daemon also loads libpipewire-module-profiler, as
    // Debian's default configuration does, for pw-top.
    explicit GuestPipeWire(bool profiler = false);
    ~GuestPipeWire();  // stops WirePlumber, PipeWire and the bus, by pid

    std::string relay_socket() const { return dir_.file("run/velmora-relay"); }
    std::string file(const std::string& name) const { return dir_.file(name); }
    // Writes a file into the daemon's pipewire.conf.d before start(); the
    // module's own snippet there is 50-velmora.conf.
    void write_conf(const std::string& name, const std::string& text) const;
    // Starts a relay on the socket, its output in a folder of its own.
    std::unique_ptr<RelayInstance> start_relay(bool presentation = false);
    // Bus, daemon and session manager; "" once WirePlumber made the
    // module's sink (or the node `sink` that a snippet makes instead) the
    // default, else why not.
    std::string start(const std::string& sink = "velmora");
    pid_t daemon_pid() const { return daemon_.pid(); }
    test_support::RunResult run(const std::vector<std::string>& argv,
                                std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
        return test_support::run(argv, env_, timeout);
    }
    // Forces the graph's quantum; false when pw-metadata failed.
    bool force_quantum(int quantum) const;
    std::string daemon_log() const { return daemon_.stderr_text() + session_.stderr_text(); }
    const std::map<std::string, std::string>& env() const { return env_; }

private:
    test_support::TempDir dir_;
    std::map<std::string, std::string> env_;
    test_support::Process bus_, daemon_, session_;
    int relays_ = 0;
};

// The output WAVs of a relay's folder, in stream order.
std::vector<std::string> output_wavs(const std::string& dir);

}  // namespace guest_pipewire
