// A private PulseAudio daemon for one test, started as the module tests start
// theirs: own runtime, home, config and state directories, the native
// protocol on a private socket, no autospawn. Stopping ends only this daemon,
// by its pid.
#pragma once

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "external_tools.h"
#include "process.h"

namespace relay_process {

class PulseDaemon {
public:
    // `loads`: module lines loaded at start, after the native protocol.
    explicit PulseDaemon(std::vector<std::string> loads) : loads_(std::move(loads)) {
        // mkdir creates one level at a time, so each parent is made before what goes inside it.
        runtime_ = make_dir(dir_.file("run"));
        home_ = make_dir(dir_.file("home"));
        make_dir(home_ + "/.config");
        make_dir(home_ + "/.config/pulse");
        state_ = make_dir(dir_.file("state"));
        make_dir(dir_.file("logs"));
        socket_ = runtime_ + "/native";
        // The temporary stream is closed at the end of the statement, so the setting is on disk
        // before any client runs.
        std::ofstream(home_ + "/.config/pulse/client.conf") << "autospawn = no\n";
    }
    ~PulseDaemon() { stop(); }
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    // Starts the daemon and waits until it answers; *why tells what failed.
    bool start(std::string* why) {
        const std::string daemon = find_program("pulseaudio");
        // pactl is required as well, since it is what tells below whether the daemon answers.
        if (daemon.empty() || find_program("pactl").empty()) {
            *why = "pulseaudio or pactl is not installed";
            return false;
        }
        std::vector<std::string> argv = {
            daemon, "-n", "--daemonize=no", "--system=no", "--exit-idle-time=-1", "--disallow-exit",
            "--use-pid-file=no", "--realtime=no", "--high-priority=no", "--log-target=stderr", "--log-level=info",
            "--load=module-native-protocol-unix socket=" + socket_ + " auth-anonymous=1",
        };
        for (const std::string& l : loads_) argv.push_back("--load=" + l);
        std::map<std::string, std::string> env = client_env();
        // The daemon takes the same private directories as its clients, but not their server
        // address, which names the socket it is itself to open.
        env["PULSE_SERVER"] = "";
        if (!process_.start(argv, env, dir_.file("logs"))) {
            *why = "cannot start " + daemon;
            return false;
        }
        // Set before the daemon is known to answer, so that stop() also ends one that started but
        // never became ready.
        started_ = true;
        const bool up = test_support::wait_until(
            [&] { return process_.running() && pactl({"info"}).code == 0; }, std::chrono::seconds(20),
            std::chrono::milliseconds(50));
        if (!up) *why = "the daemon did not answer; its log:\n" + process_.stderr_text();
        return up;
    }
    void stop() {
        // Makes a second call do nothing, which matters because the destructor calls stop() even
        // after a test has done so.
        if (!started_) return;
        started_ = false;
        process_.signal(SIGTERM);
        if (!process_.wait(std::chrono::seconds(20))) {
            // Only for a daemon that ignored SIGTERM for 20 s; the second wait gives the killed
            // process time to be collected.
            process_.signal(SIGKILL);
            process_.wait(std::chrono::seconds(10));
        }
    }

    // The environment that points a PulseAudio client at this daemon.
    std::map<std::string, std::string> client_env() const {
        // Every path lies under the test's temporary directory and the server is named outright,
        // so a client neither reads the user's own PulseAudio settings nor reaches the user's
        // daemon. State and cache share one directory.
        return {
            {"HOME", home_},
            {"XDG_CONFIG_HOME", home_ + "/.config"},
            {"XDG_RUNTIME_DIR", runtime_},
            {"XDG_STATE_HOME", state_},
            {"XDG_CACHE_HOME", state_},
            {"PULSE_RUNTIME_PATH", runtime_},
            {"PULSE_STATE_PATH", state_},
            {"PULSE_SERVER", "unix:" + socket_},
            {"DISPLAY", ""},
            {"DBUS_SESSION_BUS_ADDRESS", ""},
        };
    }
    test_support::RunResult pactl(const std::vector<std::string>& args) {
        // The program is looked up on each call; the arguments are handed over as a vector, so
        // they need no shell quoting.
        std::vector<std::string> argv = {find_program("pactl")};
        argv.insert(argv.end(), args.begin(), args.end());
        return test_support::run(argv, client_env(), std::chrono::seconds(30));
    }
    std::string log() const { return process_.stderr_text(); }
    const std::string& dir() const { return dir_.path(); }
    std::string logs_dir() const { return dir_.file("logs"); }

private:
    // Hands the path back so that a directory can be created and remembered in one statement. Mode
    // 0700 keeps it to the current user.
    static std::string make_dir(const std::string& path) {
        mkdir(path.c_str(), 0700);
        return path;
    }

    std::vector<std::string> loads_;
    // Declared before process_, and members are destroyed in reverse order, so the directory
    // object outlives the process object.
    test_support::TempDir dir_;
    std::string runtime_, home_, state_, socket_;
    test_support::Process process_;
    bool started_ = false;
};

}  // namespace relay_process
