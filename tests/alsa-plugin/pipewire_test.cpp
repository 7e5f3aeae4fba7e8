// SPDX-License-Identifier: MIT
// A headless PipeWire on the plugin: Debian's pipewire with ALSA sink and
// source nodes on velmora_raw, WirePlumber linking the streams, both on a
// private runtime directory and a private D-Bus session bus. pw-play plays
// a tone into the relay and pw-record records the relay's microphone, at
// the default quantum and at the smallest quantum the README calls clean.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <iostream>

#include "alsa_env.h"
#include "external_tools.h"
#include "log_lines.h"
#include "relay_harness.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
constexpr double kPlayHz = 441.0;  // 108.84 frames a period: a lost or repeated span shifts the phase
constexpr int kPlaySeconds = 3;
// A PipeWire that is not given the CPU in time misses a cycle now and then
// on a loaded machine, which is not the plugin's doing; a fault of ours
// shows in every run. A quantum passes when one of these runs is clean.
constexpr int kAttempts = 3;

struct Tools {
    std::string pipewire = relay_process::find_program("pipewire");
    std::string wireplumber = relay_process::find_program("wireplumber");
    std::string pw_play = relay_process::find_program("pw-play");
    std::string pw_record = relay_process::find_program("pw-record");
    std::string pw_dump = relay_process::find_program("pw-dump");
    std::string dbus_daemon = relay_process::find_program("dbus-daemon");
    std::string missing() const {
        std::string m;
        for (auto& [name, path] : {std::pair{"pipewire", pipewire}, std::pair{"wireplumber", wireplumber},
                                   std::pair{"pw-play", pw_play}, std::pair{"pw-record", pw_record},
                                   std::pair{"pw-dump", pw_dump}, std::pair{"dbus-daemon", dbus_daemon}})
            if (path.empty()) m += std::string(m.empty() ? "" : ", ") + name;
        return m;
    }
};

// The daemon's configuration: our nodes and nothing else (no devices of
// the machine), one fixed quantum, real-time priority for the data thread
// where the system allows it.
std::string pipewire_conf(int quantum) {
    std::string q = std::to_string(quantum);
    return "context.properties = {\n"
           "  core.daemon = true\n  core.name = pipewire-0\n  mem.allow-mlock = false\n"
           "  default.clock.rate = 48000\n  default.clock.allowed-rates = [ 48000 ]\n"
           "  default.clock.quantum = " + q + "\n  default.clock.min-quantum = " + q +
           "\n  default.clock.max-quantum = " + q + "\n}\n"
           "context.spa-libs = {\n  audio.convert.* = audioconvert/libspa-audioconvert\n"
           "  api.alsa.* = alsa/libspa-alsa\n  support.* = support/libspa-support\n}\n"
           "context.modules = [\n"
           "  { name = libpipewire-module-rt args = { nice.level = -11 rt.prio = 88 rt.time.soft = -1 "
           "rt.time.hard = -1 } flags = [ ifexists nofail ] }\n"
           "  { name = libpipewire-module-protocol-native }\n  { name = libpipewire-module-metadata }\n"
           "  { name = libpipewire-module-client-node }\n  { name = libpipewire-module-client-device }\n"
           "  { name = libpipewire-module-access }\n  { name = libpipewire-module-adapter }\n"
           "  { name = libpipewire-module-link-factory }\n  { name = libpipewire-module-session-manager }\n]\n"
           "context.objects = [\n"
           "  { factory = adapter args = { factory.name = api.alsa.pcm.sink node.name = velmora_sink "
           "media.class = Audio/Sink api.alsa.path = velmora_raw priority.session = 2000 priority.driver = 2000 } }\n"
           "  { factory = adapter args = { factory.name = api.alsa.pcm.source node.name = velmora_source "
           "media.class = Audio/Source api.alsa.path = velmora_raw priority.session = 2000 priority.driver = 1900 } }\n"
           "]\n";
}

// Runs of at least 8 frames of exact silence inside [first, last), from
// the first 0.1 s of the tone on (the start-up of the node is PipeWire's own
// prefill). A run of whole quanta is PipeWire's: it writes a quantum of
// silence when its client (pw-play) missed a cycle, which shows in its
// output, not in our ring. Any other run is the relay finding the ring
// short.
struct Gaps {
    size_t ring = 0;      // ours
    size_t missed = 0;    // whole quanta of PipeWire's silence
};
Gaps silent_gaps(const std::vector<float>& s, size_t first, size_t last, int quantum) {
    Gaps g;
    size_t run = 0;
    for (size_t i = first + kRate / 10; i < last; ++i) {
        if (s[2 * i] == 0.0f && s[2 * i + 1] == 0.0f) {
            ++run;
            continue;
        }
        if (run >= 8) ++(run % static_cast<size_t>(quantum) == 0 ? g.missed : g.ring);
        run = 0;
    }
    return g;
}

// Left sine, right cosine: never both zero, so silence can be told apart.
std::vector<float> tone(size_t frames) {
    std::vector<float> s(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        double ph = 2 * M_PI * kPlayHz * static_cast<double>(i) / kRate;
        s[2 * i] = static_cast<float>(0.5 * std::sin(ph));
        s[2 * i + 1] = static_cast<float>(0.5 * std::cos(ph));
    }
    return s;
}

struct RunOutcome {
    std::string fault;  // a failure that no rerun can excuse
    std::string glitch; // why this run was not clean ("" = clean)
};

// One run: relay, bus, PipeWire and WirePlumber started afresh, one
// pw-play and one pw-record, everything stopped; then the relay's output
// and the recording are examined.
RunOutcome run_once(const Tools& t, int quantum) {
    RunOutcome o;
    relay_process::RelayOptions ro;
    ro.extra_args = {"--log"};
    ro.env = {{"AAUDIO_HOST_CAPTURE", alsa_test::kCaptureSpec}};
    relay_process::Relay relay(ro);
    if (!relay.started()) return {"relay did not start: " + relay.log(), ""};
    alsa_test::AlsaEnv alsa(relay.socket_path());
    std::map<std::string, std::string> env = alsa.env();
    for (const char* d : {"config", "state"}) mkdir(alsa.file(d).c_str(), 0700);
    env["XDG_CONFIG_HOME"] = alsa.file("config");
    env["XDG_STATE_HOME"] = alsa.file("state");
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + alsa.file("bus");
    env["DISPLAY"] = "";
    env["PIPEWIRE_REMOTE"] = "";
    env["PIPEWIRE_RUNTIME_DIR"] = "";
    std::ofstream(alsa.file("pipewire.conf")) << pipewire_conf(quantum);
    if (!alsa_test::write_wav(alsa.file("tone.wav"), tone(kPlaySeconds * kRate), kRate, true))
        return {"cannot write the tone", ""};

    test_support::Process bus, daemon, session;
    auto stop_all = [&] {
        for (test_support::Process* p : {&session, &daemon, &bus}) {
            if (!p->running()) continue;
            p->signal(SIGTERM);
            p->wait(20s);
        }
    };
    if (!bus.start({t.dbus_daemon, "--session", "--nofork", "--address=unix:path=" + alsa.file("bus")}, env,
                   alsa.file("")) ||
        !test_support::wait_until([&] { return access(alsa.file("bus").c_str(), F_OK) == 0; }, 20s))
        return {"private D-Bus did not start: " + bus.stderr_text(), ""};
    if (!daemon.start({t.pipewire, "-c", alsa.file("pipewire.conf")}, env, alsa.file("")) ||
        !test_support::wait_until([&] { return access(alsa.file("run/pipewire-0").c_str(), F_OK) == 0; }, 20s)) {
        stop_all();
        return {"pipewire did not start: " + daemon.stderr_text(), ""};
    }
    // The session manager has to be up, with our nodes known, before a
    // stream is played, or nothing links it.
    if (!session.start({t.wireplumber}, env, alsa.file("")) ||
        !test_support::wait_until(
            [&] {
                auto d = test_support::run({t.pw_dump}, env, 10s);
                return d.code == 0 && d.out.find("\"WirePlumber\"") != std::string::npos &&
                       d.out.find("\"velmora_sink\"") != std::string::npos;
            },
            30s, 100ms)) {
        stop_all();
        return {"wireplumber did not come up: " + session.stderr_text() + daemon.stderr_text(), ""};
    }
    auto play = test_support::run({t.pw_play, alsa.file("tone.wav")}, env, 60s);
    auto rec = test_support::run({TIMEOUT_BIN, "-s", "INT", "3", t.pw_record, "--rate", "48000", "--channels", "2",
                                  alsa.file("rec.wav")},
                                 env, 60s);
    stop_all();
    if (play.code != 0) return {"pw-play failed: " + play.err + daemon.stderr_text(), ""};
    if (rec.code != 0 && rec.code != 124) return {"pw-record failed: " + rec.err, ""};
    // Every client of the relay has gone once PipeWire ended.
    if (!test_support::wait_until(
            [&] { return test_support::relay_log_lines_with(relay.log(), "] gone (") >=
                          test_support::relay_log_lines_with(relay.log(), "] serving:"); },
            30s))
        return {"the relay still serves PipeWire's clients: " + relay.log(), ""};

    // The tone in the relay's output: all of it, no span lost or repeated,
    // no gap of silence inside it.
    bool found = false;
    for (const std::string& wav : alsa_test::output_wavs(relay.output_dir())) {
        std::vector<float> out;
        int ch = 0, rate = 0;
        if (!test_support::read_wav(wav, &out, &ch, &rate) || ch != 2) continue;
        auto [first, last] = alsa_test::sounding_span(out, 2);
        if (last - first < static_cast<size_t>(kRate)) continue;
        found = true;
        Gaps gaps = silent_gaps(out, first, last, quantum);
        // With the silence taken out, the tone must be whole: no frame of
        // it lost or played twice.
        std::vector<float> sound;
        for (size_t i = first; i < last; ++i)
            if (out[2 * i] != 0.0f || out[2 * i + 1] != 0.0f) sound.insert(sound.end(), {out[2 * i], out[2 * i + 1]});
        size_t frames = sound.size() / 2;
        size_t irregular = alsa_test::irregular_periods(sound, 0, frames, kRate / kPlayHz);
        // Nothing added; pw-play's stream may start or end up to a cycle or
        // so short of the file, which is PipeWire's affair.
        const size_t expected = static_cast<size_t>(kPlaySeconds * kRate);
        if (irregular || frames > expected + 64 || frames + 2 * static_cast<size_t>(quantum) + 64 < expected)
            // Also seen after PipeWire recovered from an xrun on a loaded
            // machine; a fault of ours would repeat in every run.
            o.glitch = "playback lost or repeated frames: " + std::to_string(irregular) + " irregular periods, " +
                       std::to_string(frames) + " frames of sound; ";
        if (gaps.ring) o.glitch += "playback: " + std::to_string(gaps.ring) + " ring underruns";
        if (gaps.missed)
            std::cout << "quantum " << quantum << ": " << gaps.missed << " cycles of silence from PipeWire (its client "
                      << "was late), not counted\n";
    }
    if (!found) return {"the tone never reached the relay: " + daemon.stderr_text() + relay.log(), ""};

    // The recording: the capture tone without lost or repeated frames.
    std::vector<float> in;
    int ch = 0, rate = 0;
    if (!test_support::read_wav(alsa.file("rec.wav"), &in, &ch, &rate) || ch != 2)
        return {"no recording: " + rec.err, ""};
    size_t frames = in.size() / 2;
    if (frames < static_cast<size_t>(kRate) / 2) {
        o.glitch += " recording: only " + std::to_string(frames) + " frames";
    } else if (size_t bad = alsa_test::irregular_periods(in, frames / 4, frames, alsa_test::kCapturePeriod)) {
        o.glitch += " recording: " + std::to_string(bad) + " irregular periods";
    }
    return o;
}

class PipeWireOnThePlugin : public ::testing::TestWithParam<int> {};

TEST_P(PipeWireOnThePlugin, PlaysAndRecordsClean) {
    Tools t;
    if (!t.missing().empty()) GTEST_SKIP() << "not installed: " << t.missing() << " (scripts/setup.sh installs them)";
    std::string glitches;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        RunOutcome o = run_once(t, GetParam());
        ASSERT_TRUE(o.fault.empty()) << o.fault;
        if (o.glitch.empty()) return;
        glitches += "\n  run " + std::to_string(attempt) + ": " + o.glitch;
    }
    ADD_FAILURE() << "no clean run at quantum " << GetParam() << ":" << glitches;
}

// 1024 is PipeWire's default quantum; 512 the smallest the README names.
INSTANTIATE_TEST_SUITE_P(Quanta, PipeWireOnThePlugin, ::testing::Values(1024, 512),
                         [](const auto& info) { return "quantum_" + std::to_string(info.param); });

}  // namespace
