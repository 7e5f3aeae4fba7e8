// SPDX-License-Identifier: MIT
// A private PulseAudio daemon for one test or benchmark.
//
// Each PulseDaemon runs Debian's pulseaudio with its own runtime, home, config
// and state directories and the native protocol on a private socket; its
// clients find it through client_env() and never autospawn another one. What
// differs between users is in PulseDaemonConfig: the log, the modules loaded
// at start, a module directory searched before Debian's, the host AAudio
// engine's output directory and control socket, priorities, extra
// environment. Stopping ends only this daemon, by its pid.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace test_support {

// The defaults are the sink module's tests' daemon; other users switch off
// what they do not want.
struct PulseDaemonConfig {
    std::vector<std::string> loads{};  // --load= lines after the native protocol module
    std::string log_level = "debug";  // --log-level
    bool log_meta = true;             // --log-meta: each log line with its code location
    bool disallow_exit = false;       // --disallow-exit: no client can make the daemon exit
    // Real-time scheduling for the daemon's I/O threads (and so for the host
    // engine's callback thread they start) and a raised nice level for the
    // rest, as a phone gives its audio; needs the right to raise priorities
    // (root), without which the daemon runs as without it.
    bool high_priority = false;
    // Searched for modules before Debian's module directory; empty: Debian's
    // alone (the daemon's built-in search path, no -p).
    std::string module_dir{};
    // A daemon.conf with these defaults; false: PulseAudio's own.
    bool write_daemon_conf = true;
    std::string sample_format = "s16le";  // its default-sample-format
    uint32_t sample_rate = 48000;         // its default-sample-rate and alternate-sample-rate
    // The host AAudio engine in the daemon listens on a private control
    // socket (engine()), and with write_wavs writes output-<id>.wav per
    // stream into a private directory (wav_path()).
    bool host_engine = true;
    bool write_wavs = true;
    std::map<std::string, std::string> env{};  // extra environment of the daemon, over the rest
};

// One stream as the host engine's "streams" request lists it.
struct EngineStream {
    int id = 0;
    std::string state;  // open, started, stopped
    int rate = 0, channels = 0, burst = 0, buffer = 0, capacity = 0, xruns = 0, perf = 0;
    std::string format;  // i16, float
    long long callbacks = 0;
};

class PulseDaemon {
public:
    explicit PulseDaemon(PulseDaemonConfig config = {});
    ~PulseDaemon();  // stops the daemon if it still runs
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // Starts the daemon and waits until it answers; false (with the reason in
    // *why) when it does not within 20 s.
    bool start(std::string* why = nullptr);
    // SIGTERM to the daemon's pid and wait for it (SIGKILL after 20 s);
    // true when it exited by itself with status 0.
    bool stop();
    pid_t pid() const { return process_.pid(); }
    bool running() { return process_.running(); }

    // The environment that points a PulseAudio client at this daemon.
    std::map<std::string, std::string> client_env() const;

    // Clients, with the daemon's client environment.
    RunResult pactl(const std::vector<std::string>& args, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // pactl load-module: the module's index, or -1.
    int load_module(const std::string& name, const std::string& args = "");
    bool unload_module(int index);
    // paplay of a WAV file into `sink`, to the end; `options` go before the file
    // (e.g. --latency-msec=8).
    RunResult paplay(const std::string& sink, const std::string& wav,
                     std::chrono::milliseconds timeout = std::chrono::seconds(60),
                     const std::vector<std::string>& options = {});
    // Starts paplay playing `wav` into `sink` in the background.
    bool start_player(Process* player, const std::string& sink, const std::string& wav);
    // Starts any client program in the background, with the daemon's client
    // environment and `env` on top.
    bool start_client(Process* client, const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {});

    // The sink's state from `pactl list short sinks`.
    std::optional<std::string> sink_state(const std::string& sink);
    // One "Field: value" of the sink in `pactl list sinks` (e.g. "Sample Specification").
    std::optional<std::string> sink_field(const std::string& sink, const std::string& field);
    // One property of the sink (e.g. "device.description"), unquoted.
    std::optional<std::string> sink_property(const std::string& sink, const std::string& key);

    // The daemon's log (its standard error).
    std::string log() const { return process_.stderr_text(); }
    bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Lines of the log that contain `needle`.
    std::vector<std::string> log_lines(const std::string& needle) const;

    // The host engine in the daemon (config.host_engine).
    std::vector<std::string> engine(const std::string& request);
    std::vector<EngineStream> engine_streams();
    std::optional<EngineStream> engine_stream(int id);
    std::string wav_path(int stream_id) const;

    // Threads of the daemon process now.
    int thread_count() const;
    // A private directory for the test's own files.
    const std::string& dir() const { return dir_.path(); }
    // Where the daemon's and its clients' output files go.
    std::string logs_dir() const { return dir_.file("logs"); }

private:
    PulseDaemonConfig config_;
    TempDir dir_;
    std::string runtime_dir_, home_dir_, config_dir_, state_dir_, output_dir_;
    std::string socket_path_, control_path_;
    Process process_;
    bool started_ = false;
};

// Makes a stereo tone WAV with sox: `seconds` long, `hz`, peak `amplitude`
// (0..1), 16-bit at `rate`. False when sox fails.
bool make_tone(const std::string& path, double hz, double amplitude, double seconds, int rate = 48000);

// Debian's module directory, as the installed daemon reports it.
std::string debian_module_dir();

}  // namespace test_support
