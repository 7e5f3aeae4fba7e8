// A private PulseAudio daemon for one test.
//
// Each Daemon runs Debian's pulseaudio with its own runtime, home, config and
// state directories, the native protocol on a private socket, this build's
// module directory ahead of Debian's in the module search path, and the host
// AAudio engine writing output-<id>.wav into a private directory and listening
// on a private control socket. Stopping ends only this daemon, by its pid.
#pragma once

#include "process.h"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pa_test {

using namespace std::chrono_literals;

struct DaemonConfig {
    std::string sample_format = "s16le";  // the daemon's default-sample-format
    uint32_t sample_rate = 48000;         // its default-sample-rate
    std::vector<std::string> loads;       // --load= lines after the protocol module
    std::map<std::string, std::string> env;  // extra environment of the daemon
    bool write_wavs = true;  // the host engine writes output-<id>.wav per stream
    // Real-time scheduling for the daemon's I/O threads (and so for the host
    // engine's callback thread they start) and a raised nice level for the
    // rest, as a phone gives its audio; needs the right to raise priorities
    // (root), without which the daemon runs as without it.
    bool high_priority = false;
};

// One stream as the host engine's "streams" request lists it.
struct EngineStream {
    int id = 0;
    std::string state;  // open, started, stopped
    int rate = 0, channels = 0, burst = 0, buffer = 0, capacity = 0, xruns = 0, perf = 0;
    std::string format;  // i16, float
    long long callbacks = 0;
};

class Daemon {
public:
    explicit Daemon(DaemonConfig config = {});
    ~Daemon();  // stops the daemon if it still runs
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    // Starts the daemon and waits until it answers; false (with the reason in
    // *why) when it does not within 20 s.
    bool start(std::string* why = nullptr);
    // SIGTERM to the daemon's pid and wait for it (SIGKILL after 20 s);
    // true when it exited by itself.
    bool stop();
    pid_t pid() const { return process_.pid(); }
    bool running() { return process_.running(); }

    // Clients, with the daemon's environment and server.
    test_support::RunResult pactl(const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout = 30s);
    // pactl load-module: the module's index, or -1.
    int load_module(const std::string& name, const std::string& args = "");
    bool unload_module(int index);
    // paplay of a WAV file into `sink`, to the end; `options` go before the file
    // (e.g. --latency-msec=8).
    test_support::RunResult paplay(const std::string& sink, const std::string& wav,
                                   std::chrono::milliseconds timeout = 60s,
                                   const std::vector<std::string>& options = {});
    // Starts pacat playing `wav` into `sink` in the background.
    bool start_player(test_support::Process* player, const std::string& sink, const std::string& wav);
    // Starts any client program in the background, with the daemon's client
    // environment and `env` on top.
    bool start_client(test_support::Process* client, const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {});

    // The sink's line from `pactl list short sinks` fields: state etc.
    std::optional<std::string> sink_state(const std::string& sink);
    // One "Field: value" of the sink in `pactl list sinks` (e.g. "Sample Specification").
    std::optional<std::string> sink_field(const std::string& sink, const std::string& field);
    // One property of the sink (e.g. "device.description"), unquoted.
    std::optional<std::string> sink_property(const std::string& sink, const std::string& key);

    // The daemon's log (its standard error, at debug level with code locations).
    std::string log() const { return process_.stderr_text(); }
    bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = 20s);
    // Lines of the log that contain `needle`.
    std::vector<std::string> log_lines(const std::string& needle) const;

    // The host engine in the daemon.
    std::vector<std::string> engine(const std::string& request);
    std::vector<EngineStream> engine_streams();
    std::optional<EngineStream> engine_stream(int id);
    std::string wav_path(int stream_id) const;

    // Threads of the daemon process now.
    int thread_count() const;
    // A private directory for the test's own files.
    const std::string& dir() const { return dir_.path(); }

private:
    std::map<std::string, std::string> client_env() const;

    DaemonConfig config_;
    test_support::TempDir dir_;
    std::string runtime_dir_, home_dir_, config_dir_, state_dir_, output_dir_;
    std::string socket_path_, control_path_;
    test_support::Process process_;
    bool started_ = false;
};

// Makes a stereo tone WAV with sox: `seconds` long, `hz`, peak `amplitude`
// (0..1), 16-bit at `rate`. False when sox fails.
bool make_tone(const std::string& path, double hz, double amplitude, double seconds, int rate = 48000);

// Debian's module directory, as the installed daemon reports it.
std::string debian_module_dir();

}  // namespace pa_test
