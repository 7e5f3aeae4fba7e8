// SPDX-License-Identifier: MIT
// The daemon's CPU time per second of audio, module-quillon-sink against
// module-null-sink at the same wake-up rate: the same tone played by paplay
// asking for the same latency (--latency-msec, default 8 ms) into each sink,
// one after the other in the same private daemon, in alternating rounds.
// module-null-sink wakes as often as its clients' latency asks; at its own
// default latency it sleeps for up to two seconds and costs next to nothing,
// which is no comparison for a sink paced by a device's bursts.
//
// Every thread of the daemon counts, from /proc/<pid>/task/* by name: the
// sink's I/O thread, the daemon's main thread (which serves the client), the
// host engine's callback thread (aaudio-out-<id>) and any other. The engine
// writes no WAV file here: its writer stands in for a device and is no cost
// of either sink. The engine's own pacing cost, which every stream has before
// its callback does any work, is measured in the same run with a stream of
// this process whose callback does nothing, and taken off the quillon sink's
// whole-daemon figure: what is left is what the daemon spends because the
// sink is this module.
//
// Usage: quillon_sink_cpu_bench [seconds of audio per phase (10)] [rounds (3)]
//                               [client latency ms (8)] [--realtime]
// --realtime runs the daemon with real-time scheduling and high priority,
// PulseAudio's own defaults where it may have them (as root); without it the
// daemon's threads run at normal priority.
// (With 16 ms, null-sink's thread wakes as often as the quillon sink's I/O
// thread does here, 500 times a second; with 32 ms as often as the device's
// bursts come, 250 times.)
#include "engine_pacing.h"
#include "pa_daemon.h"
#include "thread_cpu.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

using namespace pa_test;

namespace {

struct Phase {
    const char* label;
    const char* module;
    const char* args;
    const char* sink;
};

// One thread's share of a phase, per second of audio.
struct ThreadFigure {
    std::string role;
    double cpu_ms = 0;
    double wakeups = 0;
};

struct Result {
    std::vector<ThreadFigure> threads;  // by role, summed over threads of one role
    double total_ms = 0;                // every thread of the daemon, per second of audio
};

// What a daemon thread is, from its name and the sink being measured.
std::string role_of(const std::string& name, const Phase& p) {
    switch (bench::kind_of(name)) {
    case bench::ThreadKind::engine_callback: return "engine callback (" + name.substr(0, name.rfind('-')) + ")";
    case bench::ThreadKind::engine_wav: return "engine WAV writer";
    case bench::ThreadKind::program: break;
    }
    if (name == "pulseaudio") return "daemon main thread";
    if ((std::string(p.module) == "module-quillon-sink" && name == "aaudio-sink") ||
        (std::string(p.module) == "module-null-sink" && name == "null-sink"))
        return "sink I/O thread";
    return "other (" + name + ")";
}

bool run_phase(Daemon& d, const Phase& p, const std::string& tone, double seconds, int latency_ms,
               Result* out) {
    int index = d.load_module(p.module, p.args);
    if (index < 0) {
        std::fprintf(stderr, "cannot load %s\n", p.module);
        return false;
    }
    // Let the sink settle (the quillon stream starts with the sink).
    test_support::wait_until([&] { return d.sink_state(p.sink) == "IDLE"; }, std::chrono::seconds(20));
    auto before = bench::thread_samples(d.pid());
    test_support::RunResult r = d.paplay(p.sink, tone, std::chrono::seconds(static_cast<int>(seconds) * 3 + 30),
                                         {"--latency-msec=" + std::to_string(latency_ms)});
    auto after = bench::thread_samples(d.pid());
    d.unload_module(index);
    if (r.code != 0) {
        std::fprintf(stderr, "paplay into %s failed: %s\n", p.sink, r.err.c_str());
        return false;
    }
    std::map<std::string, ThreadFigure> by_role;
    out->total_ms = 0;
    for (const bench::ThreadDelta& t : bench::thread_deltas(before, after)) {
        ThreadFigure& f = by_role[role_of(t.name, p)];
        f.role = role_of(t.name, p);
        f.cpu_ms += t.cpu_ms / seconds;
        f.wakeups += double(t.wakeups) / seconds;
        out->total_ms += t.cpu_ms / seconds;
    }
    out->threads.clear();
    for (auto& [role, f] : by_role)
        if (f.cpu_ms > 0 || f.wakeups > 0) out->threads.push_back(f);
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double role_ms(const Result& r, const std::string& prefix) {
    double ms = 0;
    for (const ThreadFigure& f : r.threads)
        if (f.role.rfind(prefix, 0) == 0) ms += f.cpu_ms;
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> positional;
    bool realtime = false;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--realtime") realtime = true;
        else positional.push_back(argv[i]);
    }
    double seconds = positional.size() > 0 ? std::atof(positional[0].c_str()) : 10;
    int rounds = positional.size() > 1 ? std::atoi(positional[1].c_str()) : 3;
    int latency_ms = positional.size() > 2 ? std::atoi(positional[2].c_str()) : 8;
    if (seconds <= 0 || rounds <= 0 || latency_ms <= 0 || positional.size() > 3) {
        std::fprintf(stderr, "usage: %s [seconds] [rounds] [client latency ms] [--realtime]\n", argv[0]);
        return 2;
    }

    DaemonConfig config;
    config.write_wavs = false;
    // PulseAudio's own defaults (realtime-scheduling, high-priority), which it
    // takes where it may (root here): its I/O threads then run at SCHED_RR,
    // above the engine's SCHED_FIFO 2 callback thread, which otherwise
    // may preempt the I/O thread the moment it is answered.
    config.high_priority = realtime;
    Daemon d(config);
    std::string why;
    if (!d.start(&why)) {
        std::fprintf(stderr, "%s\n", why.c_str());
        return 1;
    }
    std::string tone = d.dir() + "/tone.wav";
    if (!make_tone(tone, 1000, 0.5, seconds)) {
        std::fprintf(stderr, "sox failed\n");
        return 1;
    }

    const Phase phases[] = {
        {"module-quillon-sink", "module-quillon-sink", "sink_name=quillon", "quillon"},
        {"module-null-sink", "module-null-sink", "sink_name=null rate=48000", "null"},
    };
    std::vector<double> sink_figures[2], whole_figures[2], pacing_figures;
    Result last[2];
    bench::PacingCost pacing;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 2; ++i) {
            if (!run_phase(d, phases[i], tone, seconds, latency_ms, &last[i])) return 1;
            // The sink's own work: its I/O thread, and what its callback costs
            // beyond the engine's pacing (quillon only).
            double own = role_ms(last[i], "sink I/O thread");
            if (i == 0) own += role_ms(last[i], "engine callback");
            sink_figures[i].push_back(own);
            whole_figures[i].push_back(last[i].total_ms);
        }
        pacing = bench::measure_engine_pacing(seconds);
        if (!pacing.error.empty()) {
            std::fprintf(stderr, "engine pacing: %s\n", pacing.error.c_str());
            return 1;
        }
        pacing_figures.push_back(pacing.cpu_ms_per_s);
    }
    d.stop();
    const double pacing_ms = median(pacing_figures);
    for (std::vector<double>* v : {&sink_figures[0], &whole_figures[0]})
        for (double& x : *v) x = std::max(x - pacing_ms, 0.0);

    std::printf("daemon CPU per second of audio: s16le 2ch 48000 Hz, paplay --latency-msec=%d into each sink, "
                "%.0f s per phase, %d rounds, no WAV output, daemon %s\n\n",
                latency_ms, seconds, rounds, realtime ? "--realtime --high-priority" : "at normal priority");
    for (int i = 0; i < 2; ++i) {
        std::printf("threads of the last %s phase (ms per second of audio, wake-ups per second, us per wake-up):\n",
                    phases[i].label);
        for (const ThreadFigure& f : last[i].threads)
            std::printf("  %-34s %8.3f ms %8.0f /s %8.1f us\n", f.role.c_str(), f.cpu_ms, f.wakeups,
                        f.wakeups > 0 ? f.cpu_ms * 1000.0 / f.wakeups : 0.0);
        std::printf("  %-34s %8.3f ms\n\n", "whole daemon", last[i].total_ms);
    }
    std::printf("engine pacing (a stream whose callback does nothing, %d frames of buffer, burst %d): "
                "median %.3f ms per second, %.0f wake-ups per second\n\n",
                pacing.buffer, pacing.burst, pacing_ms, pacing.wakeups_per_s);
    auto table = [&](const char* title, std::vector<double>* figures) {
        std::printf("%s\n", title);
        std::printf("%-22s %10s %10s %10s\n", "sink", "median", "min", "max");
        for (int i = 0; i < 2; ++i) {
            auto [mn, mx] = std::minmax_element(figures[i].begin(), figures[i].end());
            std::printf("%-22s %7.3f ms %7.3f ms %7.3f ms\n", phases[i].label, median(figures[i]), *mn, *mx);
        }
    };
    table("the whole daemon's CPU per second of audio (every thread; for quillon less the engine's pacing):",
          whole_figures);
    double null_whole = median(whole_figures[1]);
    if (null_whole > 0)
        std::printf("ratio quillon / null, whole daemon: %.2f\n\n", median(whole_figures[0]) / null_whole);
    table("the sink threads alone (I/O thread; for quillon also its callback thread less the engine's pacing; "
          "the main thread left out):",
          sink_figures);
    double null_ms = median(sink_figures[1]);
    if (null_ms > 0) std::printf("ratio quillon / null, sink threads alone: %.2f\n", median(sink_figures[0]) / null_ms);
    return 0;
}
