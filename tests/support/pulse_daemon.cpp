// SPDX-License-Identifier: MIT
#include "pulse_daemon.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace test_support {

using namespace std::chrono_literals;

namespace {

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path);
    f << text;
}

// The chmod matters: mkdir's mode is cut down by the umask and has no effect on a directory that
// already exists. mkdir also creates a single level, so a parent has to be made before its
// children.
std::string make_dir(const std::string& path, mode_t mode = 0700) {
    mkdir(path.c_str(), mode);
    chmod(path.c_str(), mode);
    return path;
}

// The newlines are dropped and a final newline adds no empty last line, but inner blank lines
// stay: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// The lines of the block "Sink #n" whose "Name:" is `sink`.
std::vector<std::string> sink_block(const std::string& list, const std::string& sink) {
    std::vector<std::string> block;
    bool mine = false;
    for (const std::string& l : split_lines(list)) {
        if (l.rfind("Sink #", 0) == 0) {
            // The header after the matching sink ends its block; without this stop the next header
            // would clear the lines just collected.
            if (mine) break;
            block.clear();
            continue;
        }
        // Lines are collected before the owner is known, because the name comes after the header
        // and other fields may precede it.
        block.push_back(l);
        // The whole line is compared, so a sink "out" does not match "out2", and a nested line
        // with two tabs is not taken for the name.
        if (l == "\tName: " + sink) mine = true;
    }
    // Without a match, block still holds the lines of the last sink listed, which must not be
    // returned as the answer.
    return mine ? block : std::vector<std::string>{};
}

}  // namespace

std::string debian_module_dir() {
    // The static runs the daemon's --dump-conf once per test process; later calls reuse the
    // result, even an empty one from a failed run.
    static const std::string dir = [] {
        RunResult r = run({PULSEAUDIO_BIN, "-n", "--dump-conf"});
        for (const std::string& l : split_lines(r.out)) {
            const std::string key = "dl-search-path = ";
            if (l.rfind(key, 0) == 0) return l.substr(key.size());
        }
        return std::string();
    }();
    return dir;
}

bool make_tone(const std::string& path, double hz, double amplitude, double seconds, int rate) {
    // -n gives sox no input file, as synth generates the signal. The rate, channel and bit options
    // stand before the output path and so describe the file written.
    RunResult r = run({SOX_BIN, "-n", "-r", std::to_string(rate), "-c", "2", "-b", "16", path, "synth",
                       std::to_string(seconds), "sine", std::to_string(hz), "vol", std::to_string(amplitude)});
    return r.code == 0;
}

// Prepares directories and configuration without launching anything; start() does that. The paths
// are fixed here, so client_env() and wav_path() can be used before the daemon runs.
PulseDaemon::PulseDaemon(PulseDaemonConfig config) : config_(std::move(config)) {
    runtime_dir_ = make_dir(dir_.file("run"));
    home_dir_ = make_dir(dir_.file("home"));
    config_dir_ = make_dir(home_dir_ + "/.config");
    make_dir(config_dir_ + "/pulse");
    state_dir_ = make_dir(dir_.file("state"));
    output_dir_ = make_dir(dir_.file("aaudio"));
    make_dir(dir_.file("logs"));
    socket_path_ = runtime_dir_ + "/native";
    control_path_ = runtime_dir_ + "/aaudio-control";
    if (config_.write_daemon_conf)
        write_file(config_dir_ + "/pulse/daemon.conf",
                   "default-sample-format = " + config_.sample_format + "\n" +
                       "default-sample-rate = " + std::to_string(config_.sample_rate) + "\n" +
                       "alternate-sample-rate = " + std::to_string(config_.sample_rate) + "\n");
    // A client that cannot reach our daemon must not start one of its own.
    write_file(config_dir_ + "/pulse/client.conf", "autospawn = no\n");
}

// After this body the members go in reverse order of declaration: process_ is destroyed before
// dir_, so the child is gone before its directories are removed.
PulseDaemon::~PulseDaemon() {
    if (started_) stop();
}

// DISPLAY and DBUS_SESSION_BUS_ADDRESS are empty because Process removes a variable with an empty
// value; clients then do not inherit the desktop session of whoever runs the tests.
std::map<std::string, std::string> PulseDaemon::client_env() const {
    return {
        {"HOME", home_dir_},
        {"XDG_CONFIG_HOME", config_dir_},
        {"XDG_RUNTIME_DIR", runtime_dir_},
        {"XDG_STATE_HOME", state_dir_},
        {"XDG_CACHE_HOME", state_dir_},
        {"PULSE_RUNTIME_PATH", runtime_dir_},
        {"PULSE_STATE_PATH", state_dir_},
        {"PULSE_SERVER", "unix:" + socket_path_},
        {"DISPLAY", ""},
        {"DBUS_SESSION_BUS_ADDRESS", ""},
    };
}

bool PulseDaemon::start(std::string* why) {
    if (access(PULSEAUDIO_BIN, X_OK) != 0 || access(PACTL_BIN, X_OK) != 0) {
        if (why) *why = "pulseaudio or pactl is not installed";
        return false;
    }
    // -n skips the default startup script, so the modules come from the --load options below. The
    // negative idle time keeps the daemon alive while no client is connected.
    std::vector<std::string> argv = {PULSEAUDIO_BIN, "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1"};
    if (config_.disallow_exit) argv.push_back("--disallow-exit");
    argv.insert(argv.end(), {
        "--use-pid-file=no",
        config_.high_priority ? "--realtime=yes" : "--realtime=no",
        config_.high_priority ? "--high-priority=yes" : "--high-priority=no",
        "--log-target=stderr", "--log-level=" + config_.log_level,
    });
    if (config_.log_meta) argv.push_back("--log-meta=yes");
    // -p replaces the built-in search path, so Debian's directory is appended for the stock
    // modules; the first directory wins when both hold a module.
    if (!config_.module_dir.empty()) argv.insert(argv.end(), {"-p", config_.module_dir + ":" + debian_module_dir()});
    // The module name and its arguments form one argv element. Anonymous authentication lets
    // clients connect without sharing a cookie.
    argv.push_back("--load=module-native-protocol-unix socket=" + socket_path_ + " auth-anonymous=1");
    for (const std::string& l : config_.loads) argv.push_back("--load=" + l);

    std::map<std::string, std::string> env = client_env();
    // The empty value removes the variable, so the daemon does not get the server address meant
    // for its clients.
    env["PULSE_SERVER"] = "";
    if (config_.host_engine) {
        if (config_.write_wavs) env["AAUDIO_HOST_OUTPUT_DIR"] = output_dir_;
        env["AAUDIO_HOST_CONTROL"] = control_path_;
    }
    // Applied last, so a configured entry overrides the values above, and an empty one removes the
    // variable.
    for (const auto& [k, v] : config_.env) env[k] = v;

    if (!process_.start(argv, env, logs_dir())) {
        if (why) *why = "cannot spawn " PULSEAUDIO_BIN;
        return false;
    }
    // Set before the wait, so that a daemon which was spawned but never answers is still ended by
    // stop() or the destructor.
    started_ = true;
    // A successful pactl info shows that the socket exists and the protocol answers, which a live
    // process alone does not. running() is tested first, so no pactl is spawned for a daemon that
    // has ended.
    bool up = wait_until([&] { return process_.running() && pactl({"info"}, 10s).code == 0; }, 20s, 50ms);
    if (!up && why) *why = "daemon did not answer; its log:\n" + log();
    return up;
}

bool PulseDaemon::stop() {
    if (!started_) return true;
    // Cleared first, so a second call, or the destructor after this one, returns true at once
    // without signalling again.
    started_ = false;
    process_.signal(SIGTERM);
    std::optional<int> code = process_.wait(20s);
    // No code means the time-out passed. The second wait reaps the killed child, and the result is
    // false however that ends.
    if (!code) {
        process_.signal(SIGKILL);
        process_.wait(10s);
        return false;
    }
    // Death by a signal counts as failure too: wait() reports 128 + signal, so an unhandled
    // SIGTERM gives 143.
    return *code == 0;
}

RunResult PulseDaemon::pactl(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    std::vector<std::string> argv = {PACTL_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, client_env(), timeout);
}

int PulseDaemon::load_module(const std::string& name, const std::string& args) {
    std::vector<std::string> argv = {"load-module", name};
    // An empty string would still reach pactl as an argument of its own, so it is left out.
    if (!args.empty()) argv.push_back(args);
    RunResult r = pactl(argv);
    if (r.code != 0) return -1;
    // pactl prints the new module's index and a newline; atoi stops at the newline, so "23\n"
    // gives 23.
    return std::atoi(r.out.c_str());
}

bool PulseDaemon::unload_module(int index) { return pactl({"unload-module", std::to_string(index)}).code == 0; }

RunResult PulseDaemon::paplay(const std::string& sink, const std::string& wav,
                                       std::chrono::milliseconds timeout,
                                       const std::vector<std::string>& options) {
    std::vector<std::string> argv{PAPLAY_BIN, "--device=" + sink};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(wav);
    return run(argv, client_env(), timeout);
}

bool PulseDaemon::start_player(Process* player, const std::string& sink, const std::string& wav) {
    return player->start({PAPLAY_BIN, "--device=" + sink, wav}, client_env(), logs_dir());
}

bool PulseDaemon::start_client(Process* client, const std::vector<std::string>& argv,
                          const std::map<std::string, std::string>& env) {
    std::map<std::string, std::string> all = client_env();
    // The caller's entries win over the client environment; an empty value removes a variable.
    for (const auto& [k, v] : env) all[k] = v;
    return client->start(argv, all, logs_dir());
}

std::optional<std::string> PulseDaemon::sink_state(const std::string& sink) {
    for (const std::string& l : split_lines(pactl({"list", "short", "sinks"}).out)) {
        std::vector<std::string> cols;
        std::istringstream in(l);
        for (std::string c; std::getline(in, c, '\t');) cols.push_back(c);
        // Columns are split at tabs because the sample specification contains spaces.
        // "0\tout\tmodule-null-sink.c\ts16le 2ch 48000Hz\tRUNNING" has five columns; the second is
        // the name and the last, RUNNING, is returned.
        if (cols.size() >= 5 && cols[1] == sink) return cols.back();
    }
    return std::nullopt;
}

std::optional<std::string> PulseDaemon::sink_field(const std::string& sink, const std::string& field) {
    for (const std::string& l : sink_block(pactl({"list", "sinks"}).out, sink)) {
        // The single tab limits the match to the sink's own fields; properties are indented by
        // two.
        std::string key = "\t" + field + ": ";
        if (l.rfind(key, 0) == 0) return l.substr(key.size());
    }
    return std::nullopt;
}

std::optional<std::string> PulseDaemon::sink_property(const std::string& sink, const std::string& key) {
    for (const std::string& l : sink_block(pactl({"list", "sinks"}).out, sink)) {
        std::string k = "\t\t" + key + " = \"";
        if (l.rfind(k, 0) == 0 && l.size() > k.size()) return l.substr(k.size(), l.size() - k.size() - 1);
    }
    return std::nullopt;
}

bool PulseDaemon::wait_log(const std::string& needle, std::chrono::milliseconds timeout) {
    return process_.wait_stderr_contains(needle, timeout);
}

std::vector<std::string> PulseDaemon::log_lines(const std::string& needle) const {
    std::vector<std::string> out;
    for (const std::string& l : split_lines(log()))
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

std::vector<std::string> PulseDaemon::engine(const std::string& request) {
    return engine_control(control_path_, request);
}

std::vector<EngineStream> PulseDaemon::engine_streams() {
    std::vector<EngineStream> out;
    for (const std::string& l : engine("streams")) {
        std::istringstream in(l);
        EngineStream s;
        std::string direction;
        // The first three words are positional: id, direction, state. A line that lacks one, has a
        // non-numeric id or is not an output stream is skipped.
        if (!(in >> s.id >> direction >> s.state) || direction != "output") continue;
        // The remaining words are key=value pairs in any order. Unknown keys and words without "="
        // are ignored, and a key that is absent leaves the field's default.
        for (std::string kv; in >> kv;) {
            auto eq = kv.find('=');
            if (eq == std::string::npos) continue;
            std::string k = kv.substr(0, eq), v = kv.substr(eq + 1);
            if (k == "format") s.format = v;
            else if (k == "rate") s.rate = std::atoi(v.c_str());
            else if (k == "channels") s.channels = std::atoi(v.c_str());
            else if (k == "burst") s.burst = std::atoi(v.c_str());
            else if (k == "buffer") s.buffer = std::atoi(v.c_str());
            else if (k == "capacity") s.capacity = std::atoi(v.c_str());
            else if (k == "xruns") s.xruns = std::atoi(v.c_str());
            else if (k == "perf") s.perf = std::atoi(v.c_str());
            else if (k == "callbacks") s.callbacks = std::atoll(v.c_str());
        }
        out.push_back(s);
    }
    return out;
}

std::optional<EngineStream> PulseDaemon::engine_stream(int id) {
    // Each call sends a new "streams" request, so the result is a snapshot; counters such as
    // callbacks need another call to be seen moving.
    for (const EngineStream& s : engine_streams())
        if (s.id == id) return s;
    return std::nullopt;
}

std::string PulseDaemon::wav_path(int stream_id) const {
    return output_dir_ + "/output-" + std::to_string(stream_id) + ".wav";
}

int PulseDaemon::thread_count() const {
    int n = 0;
    std::string path = "/proc/" + std::to_string(process_.pid()) + "/task";
    // The kernel keeps one entry per thread here. If the directory cannot be opened, for instance
    // with pid -1 before start(), the count is 0.
    if (DIR* d = opendir(path.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

}  // namespace test_support
