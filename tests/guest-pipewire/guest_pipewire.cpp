// SPDX-License-Identifier: MIT
#include "guest_pipewire.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "external_tools.h"

using namespace std::chrono_literals;

namespace guest_pipewire {

namespace {

// Our module and nothing else (no devices of the machine); quanta from 64
// up, so that a forced quantum in that range is honoured.
const char* kDaemonConf =
    "context.properties = {\n"
    "  core.daemon = true\n  core.name = pipewire-0\n  mem.allow-mlock = false\n"
    "  default.clock.rate = 48000\n  default.clock.allowed-rates = [ 48000 ]\n"
    "  default.clock.quantum = 1024\n  default.clock.min-quantum = 64\n  default.clock.max-quantum = 2048\n}\n"
    "context.spa-libs = {\n  audio.convert.* = audioconvert/libspa-audioconvert\n"
    "  support.* = support/libspa-support\n}\n"
    "context.modules = [\n"
    "  { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 rt.time.soft = -1 "
    "rt.time.hard = -1 } flags = [ ifexists nofail ] }\n"
    "  { name = libpipewire-module-protocol-native }\n  { name = libpipewire-module-metadata }\n"
    "  { name = libpipewire-module-client-node }\n  { name = libpipewire-module-client-device }\n"
    "  { name = libpipewire-module-access }\n  { name = libpipewire-module-adapter }\n"
    "  { name = libpipewire-module-link-factory }\n  { name = libpipewire-module-session-manager }\n";
// Goes between kDaemonConf and the closing bracket: kDaemonConf leaves its context.modules list
// open, and the GuestPipeWire constructor ends it.
const char* kProfilerModule = "  { name = libpipewire-module-profiler }\n";

// False if the source cannot be opened. An empty source also counts as a failure, because
// inserting a stream buffer that yields no characters sets failbit on the output.
bool copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
    return in.good() && out.good();
}

// The path of an installed program; start() takes an empty result to mean it is not installed.
std::string tool(const char* name) { return relay_process::find_program(name); }

}  // namespace

// started_ becomes true only once the relay has reported on stderr that it is listening, so a
// client started after that finds the socket. If the process cannot be started, the wait is
// skipped.
RelayInstance::RelayInstance(const std::string& socket, const std::string& out_dir, const std::string& control,
                             bool presentation)
    : out_dir_(out_dir) {
    mkdir(out_dir.c_str(), 0700);
    std::map<std::string, std::string> env = {{"AAUDIO_HOST_OUTPUT_DIR", out_dir},
                                              {"AAUDIO_HOST_CONTROL", control},
                                              {"AAUDIO_HOST_CAPTURE", "tone:1125"}};
    if (presentation) env["AAUDIO_HOST_PRESENTATION_LOG"] = "1";
    started_ = proc_.start({VELMORA_RELAY_BIN, "--socket", socket, "--log"}, env, out_dir) &&
               proc_.wait_stderr_contains("listening on", 30s);
}

// The relay is stopped before its stderr is checked, so that a report a sanitizer writes at exit
// is seen too. The check also runs for a relay that ended earlier by itself, and a report fails
// the test in which this object is destroyed.
RelayInstance::~RelayInstance() {
    if (proc_.running()) {
        proc_.signal(SIGTERM);
        proc_.wait(20s);
    }
    EXPECT_FALSE(test_support::has_sanitizer_report(proc_.stderr_text())) << proc_.stderr_text();
}

// Only lays out the private directory tree and the configuration; no process runs until start().
// Extra snippets from write_conf() can therefore be added in between.
GuestPipeWire::GuestPipeWire(bool profiler) {
    for (const char* d : {"run", "config", "state", "pipewire.conf.d"}) mkdir(dir_.file(d).c_str(), 0700);
    // The daemon, WirePlumber and the command line tools have to share this environment: the
    // runtime directory and the bus address in it are how they find each other, and both lie
    // inside dir_, away from the session of the user who runs the tests.
    env_ = {{"XDG_RUNTIME_DIR", dir_.file("run")},
            {"HOME", dir_.path()},
            {"XDG_CONFIG_HOME", dir_.file("config")},
            {"XDG_STATE_HOME", dir_.file("state")},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + dir_.file("bus")},
            {"DISPLAY", ""},
            {"PIPEWIRE_REMOTE", ""},
            {"PIPEWIRE_RUNTIME_DIR", ""},
            // Ours from the build, the daemon's own where they are installed.
            {"PIPEWIRE_MODULE_DIR", std::string(VELMORA_PIPEWIRE_MODULE_DIR) + ":" + PIPEWIRE_SYSTEM_MODULE_DIR}};
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before start() hands it to the daemon.
    std::ofstream(dir_.file("pipewire.conf")) << kDaemonConf << (profiler ? kProfilerModule : "") << "]\n";
    // The snippet as installed: `-c <dir>/pipewire.conf` reads <dir>/pipewire.conf.d.
    copy_file(VELMORA_PIPEWIRE_CONF, dir_.file("pipewire.conf.d/50-velmora.conf"));
}

// Stops in the reverse of the starting order, so that each process goes before the one it is
// connected to. After a start() that failed halfway, those not running are skipped.
GuestPipeWire::~GuestPipeWire() {
    for (test_support::Process* p : {&session_, &daemon_, &bus_}) {
        if (!p->running()) continue;
        p->signal(SIGTERM);
        p->wait(20s);
    }
}

// Call this before start(), as the daemon reads its configuration when it starts. A name equal to
// 50-velmora.conf would replace the installed snippet.
void GuestPipeWire::write_conf(const std::string& name, const std::string& text) const {
    std::ofstream(dir_.file("pipewire.conf.d/" + name)) << text;
}

// Each relay listens on the same relay_socket(), so a later one is found where the earlier one
// was, but has its own numbered output directory and control socket (relay-1 and engine-1.sock for
// the first). Recordings of an earlier relay thus stay apart. The caller owns the result, and
// destroying it stops the relay.
std::unique_ptr<RelayInstance> GuestPipeWire::start_relay(bool presentation) {
    ++relays_;
    return std::make_unique<RelayInstance>(relay_socket(), dir_.file("relay-" + std::to_string(relays_)),
                                           dir_.file("engine-" + std::to_string(relays_) + ".sock"), presentation);
}

// Returns an empty string on success, otherwise the reason as text for the test to show. The order
// is fixed: bus, daemon, session manager, since WirePlumber needs the other two. What was started
// before a failure keeps running until the destructor stops it.
std::string GuestPipeWire::start(const std::string& sink) {
    const std::string dbus = tool("dbus-daemon"), pipewire = tool("pipewire"), wireplumber = tool("wireplumber"),
                      pw_metadata = tool("pw-metadata"), pw_cli = tool("pw-cli");
    if (dbus.empty() || pipewire.empty() || wireplumber.empty() || pw_metadata.empty() || pw_cli.empty())
        return "not installed: dbus-daemon, pipewire, wireplumber, pw-metadata or pw-cli (scripts/setup.sh)";
    // A started process is not yet a reachable one, so the socket file is awaited as well. With
    // --nofork the bus stays the very process that bus_ holds, and the destructor's signal reaches
    // it.
    if (!bus_.start({dbus, "--session", "--nofork", "--address=unix:path=" + dir_.file("bus")}, env_, dir_.path()) ||
        !test_support::wait_until([&] { return access(dir_.file("bus").c_str(), F_OK) == 0; }, 20s))
        return "private D-Bus did not start: " + bus_.stderr_text();
    // The socket is named after core.name in kDaemonConf and lies in the XDG_RUNTIME_DIR set in
    // env_.
    if (!daemon_.start({pipewire, "-c", dir_.file("pipewire.conf")}, env_, dir_.path()) ||
        !test_support::wait_until([&] { return access(dir_.file("run/pipewire-0").c_str(), F_OK) == 0; }, 20s))
        return "pipewire did not start: " + daemon_.stderr_text();
    if (!session_.start({wireplumber}, env_, dir_.path()))
        return "wireplumber did not start";
    // Up once the nodes are listed and WirePlumber chose the sink as the
    // default: a stream played before that is linked nowhere. The module's
    // source comes with its sink.
    std::string last;
    // WirePlumber has no socket of its own to wait for here, so readiness is read from what the
    // tools print. The latest output is kept in last for the error message.
    if (!test_support::wait_until(
            [&] {
                auto nodes = run({pw_cli, "ls", "Node"}, 10s);
                auto def = run({pw_metadata, "-n", "default", "0", "default.audio.sink"}, 10s);
                last = nodes.out + def.out;
                // The quotes are part of the match: without the closing one, "velmora" would also
                // be found in "velmora.source". The source is asked for only when the sink is the
                // module's own; another sink has none to wait for.
                return nodes.out.find("node.name = \"" + sink + "\"") != std::string::npos &&
                       (sink != "velmora" || nodes.out.find("node.name = \"velmora.source\"") != std::string::npos) &&
                       def.out.find("\"name\":\"" + sink + "\"") != std::string::npos;
            },
            30s, 100ms))
        return "the nodes or the default sink did not appear: " + last + daemon_log();
    return "";
}

// Sets the value in the running daemon's settings metadata, so start() must have succeeded first.
// kDaemonConf allows quanta from 64 to 2048. True means that pw-metadata exited with 0.
bool GuestPipeWire::force_quantum(int quantum) const {
    return run({tool("pw-metadata"), "-n", "settings", "0", "clock.force-quantum", std::to_string(quantum)}, 10s)
               .code == 0;
}

// The recordings in order of their number, not of their name: output-10.wav comes after
// output-9.wav, where sorting by name would put it first. A directory that cannot be opened gives
// an empty list.
std::vector<std::string> output_wavs(const std::string& dir) {
    std::vector<std::pair<int, std::string>> found;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            int id = 0;
            char tail[16] = {};
            // The tail must be exactly "wav", so a name like output-3.wav.tmp is passed over. The
            // width 15 leaves room for the terminator in tail.
            if (sscanf(e->d_name, "output-%d.%15s", &id, tail) == 2 && std::string(tail) == "wav")
                found.emplace_back(id, dir + "/" + e->d_name);
        }
        closedir(d);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

}  // namespace guest_pipewire
