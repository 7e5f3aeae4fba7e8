// The daemon's CPU time per second of audio: the same tone played into
// module-quillon-sink and into module-null-sink, one after the other in the
// same private daemon, in alternating rounds. Each phase loads one sink,
// plays the tone to its end with paplay and unloads the sink; the CPU time
// is that of all the daemon's threads during the playback (AAudio's host
// callback thread included, as it runs in the daemon's process).
//
// Usage: quillon_sink_cpu_bench [seconds of audio per phase (10)] [rounds (3)]
#include "pa_daemon.h"

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

using namespace pa_test;

namespace {

// On-CPU nanoseconds of each live thread of `pid`, keyed "name/tid". A thread
// inherits its creator's name: AAudio's callback thread, started from the
// sink's I/O thread, shows up as a second "aaudio-sink".
std::map<std::string, long long> thread_cpu_ns(pid_t pid) {
    std::map<std::string, long long> out;
    std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string task = base + "/" + e->d_name;
        std::ifstream comm(task + "/comm"), sched(task + "/schedstat");
        std::string name;
        long long run_ns = 0;
        if (std::getline(comm, name) && (sched >> run_ns)) out[name + "/" + e->d_name] = run_ns;
    }
    closedir(d);
    return out;
}

long long total(const std::map<std::string, long long>& m) {
    long long t = 0;
    for (const auto& [name, ns] : m) t += ns;
    return t;
}

struct Phase {
    const char* label;
    const char* module;
    const char* args;
    const char* sink;
};

struct Result {
    double cpu_ms_per_audio_s = 0;
    std::map<std::string, long long> threads;  // ns during the playback
};

bool run_phase(Daemon& d, const Phase& p, const std::string& tone, double seconds, Result* out) {
    int index = d.load_module(p.module, p.args);
    if (index < 0) {
        std::fprintf(stderr, "cannot load %s\n", p.module);
        return false;
    }
    // Let the sink settle (the quillon stream starts with the sink).
    test_support::wait_until([&] { return d.sink_state(p.sink) == "IDLE"; }, std::chrono::seconds(20));
    auto before = thread_cpu_ns(d.pid());
    test_support::RunResult r = d.paplay(p.sink, tone, std::chrono::seconds(static_cast<int>(seconds) * 3 + 30));
    auto after = thread_cpu_ns(d.pid());
    d.unload_module(index);
    if (r.code != 0) {
        std::fprintf(stderr, "paplay into %s failed: %s\n", p.sink, r.err.c_str());
        return false;
    }
    out->threads.clear();
    for (const auto& [name, ns] : after) out->threads[name] = ns - (before.count(name) ? before[name] : 0);
    out->cpu_ms_per_audio_s = static_cast<double>(total(out->threads)) / 1e6 / seconds;
    return true;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = argc > 1 ? std::atof(argv[1]) : 10;
    int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (seconds <= 0 || rounds <= 0) {
        std::fprintf(stderr, "usage: %s [seconds] [rounds]\n", argv[0]);
        return 2;
    }

    DaemonConfig config;
    config.write_wavs = false;  // the engine's WAV writer is no part of the sink's cost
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
    std::vector<double> figures[2];
    Result last[2];
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 2; ++i) {
            if (!run_phase(d, phases[i], tone, seconds, &last[i])) return 1;
            figures[i].push_back(last[i].cpu_ms_per_audio_s);
        }
    }
    d.stop();

    std::printf("daemon CPU time per second of audio (s16le 2ch 48000 Hz, %.0f s per phase, %d rounds)\n",
                seconds, rounds);
    std::printf("%-22s %10s %10s %10s\n", "sink", "median", "min", "max");
    for (int i = 0; i < 2; ++i) {
        auto [mn, mx] = std::minmax_element(figures[i].begin(), figures[i].end());
        std::printf("%-22s %7.2f ms %7.2f ms %7.2f ms\n", phases[i].label, median(figures[i]), *mn, *mx);
    }
    std::printf("ratio quillon / null: %.2f\n", median(figures[0]) / median(figures[1]));
    for (int i = 0; i < 2; ++i) {
        std::printf("\nthreads of the last %s phase (ms per second of audio):\n", phases[i].label);
        for (const auto& [name, ns] : last[i].threads)
            if (ns > 0) std::printf("  %-24s %7.3f\n", name.c_str(), static_cast<double>(ns) / 1e6 / seconds);
    }
    return 0;
}
