// SPDX-License-Identifier: MIT
// Many relay clients at once on the real-time engine: for each count, that
// many velmora_client players (threads of this process, the recommended
// hello, or --safe for a hello that asks for nothing) play for S seconds into
// one relay without WAV output, started with --max-clients raised to the
// count (never below the relay's default of 64). Prints how many clients
// played (a refused connection is an error), xruns and ring underruns counted
// after the first second, CPU per client-second of the clients that played
// (the relay process split by thread name into the host engine's callback
// threads, aaudio-out-<id>, and the relay's own threads; the players, this
// process), and the relay and players together as a share of the CPUs this
// process may run on. The engine's pacing cost of one stream, from a stream
// of this process whose callback does nothing, is measured once in the same
// run. The last lines say up to which count every client played clean and
// what the first count beyond it ran into.
//
// Usage: relay_scale_bench [--seconds S (60)] [--safe] [counts... (1 8 32 64 128)]
#include "engine_pacing.h"
#include "impulse_train.h"
#include "proc_cpu.h"
#include "relay_player.h"
#include "thread_cpu.h"

#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace latency;

namespace {

long long engine_xruns(const std::string& control) { return std::max(engine_output_xruns(control), 0LL); }

// Each client holds a few descriptors here and in the relay (which lowers
// its --max-clients to fit its limit): the soft limit as high as allowed.
void raise_descriptor_limit() {
    rlimit r{};
    if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        setrlimit(RLIMIT_NOFILE, &r);
    }
}

int usable_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

struct CountResult {
    int clients = 0, played = 0;
    long long xruns = 0;
    unsigned long long underruns = 0;
    double cpu_share = 0;  // relay + players, of the usable CPUs
    std::string limit_lines;  // the relay's own lines about its client limit
};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    bool safe = false;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--safe") safe = true;
        else if (std::atoi(argv[i]) > 0) counts.push_back(std::atoi(argv[i]));
        else {
            std::fprintf(stderr, "usage: relay_scale_bench [--seconds S] [--safe] [counts...]\n");
            return 2;
        }
    }
    if (counts.empty()) counts = {1, 8, 32, 64, 128};
    raise_descriptor_limit();
    const int cpus = usable_cpus();
    ImpulseTrain train(kRate, static_cast<int64_t>(seconds * kRate));

    bench::PacingCost pacing = bench::measure_engine_pacing(std::min(seconds, 10.0));
    if (!pacing.error.empty()) std::printf("engine pacing: %s\n", pacing.error.c_str());
    std::printf("hello: %s; engine pacing of one stream (callback does nothing): %.2f ms/s, %.0f wake-ups/s\n",
                safe ? "asks for nothing (--latency=safe)" : "recommended (velmora-play's default)",
                pacing.cpu_ms_per_s, pacing.wakeups_per_s);
    std::printf("%8s %7s %8s %10s %13s %14s %14s %14s %16s %9s %s\n", "clients", "played", "seconds", "xruns>1s",
                "underruns>1s", "relay ms/cl-s", "engine ms/cl-s", "own ms/cl-s", "clients ms/cl-s", "cpu share",
                "errors");
    std::vector<CountResult> outcome;
    double engine_sum = 0, own_sum = 0, engine_min = 1e300, engine_max = 0, own_max = 0;
    for (int n : counts) {
        test_support::TempDir dir;
        const int max_clients = std::max(n, 64);
        RelayProcess relay(dir.path(), "", {"--max-clients", std::to_string(max_clients)});
        std::string why;
        if (!relay.start(&why)) {
            std::printf("%8d relay did not start: %s\n", n, why.c_str());
            return 1;
        }
        std::vector<PlayResult> results(static_cast<size_t>(n));
        std::vector<std::thread> players;
        double cpu0 = process_cpu_seconds(relay.pid());
        double own0 = process_cpu_seconds(getpid());
        auto threads0 = bench::thread_samples(relay.pid());
        int64_t t0 = mono_ns();
        for (int i = 0; i < n; ++i)
            players.emplace_back([&, i] {
                RelayClientConfig cfg;
                cfg.socket = relay.socket();
                cfg.recommended = !safe;
                results[size_t(i)] = play_through_relay(cfg, train);
            });
        // xruns after the first second, read while every stream is still open.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        long long x1 = engine_xruns(relay.control());
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds - 2.0));
        long long x2 = engine_xruns(relay.control());
        // Threads of the streams are gone once the players closed: sample now.
        auto threads1 = bench::thread_samples(relay.pid());
        for (auto& t : players) t.join();
        double wall = double(mono_ns() - t0) / 1e9;
        double cpu1 = process_cpu_seconds(relay.pid());
        double own1 = process_cpu_seconds(getpid());
        relay.stop();
        CountResult res;
        res.clients = n;
        // The relay says when it lowered its limit or refused connections.
        {
            std::istringstream lines(relay.log());
            for (std::string l; std::getline(lines, l);)
                if (l.find("max clients") != std::string::npos || l.find("client limit") != std::string::npos)
                    res.limit_lines += (res.limit_lines.empty() ? "" : "; ") + l;
        }
        unsigned long long under = 0;
        int errors = 0;
        std::ostringstream first_error;
        for (const PlayResult& r : results) {
            under += r.underruns_after_1s;
            if (!r.error.empty() && errors++ == 0) first_error << r.error;
        }
        double engine_ms = 0, relay_own_ms = 0;
        for (const bench::ThreadDelta& t : bench::thread_deltas(threads0, threads1))
            (bench::kind_of(t.name) == bench::ThreadKind::program ? relay_own_ms : engine_ms) += t.cpu_ms;
        res.played = n - errors;
        res.xruns = x2 - x1;
        res.underruns = under;
        res.cpu_share = ((cpu1 - cpu0) + (own1 - own0)) / wall / cpus;
        outcome.push_back(res);
        // Per client-second of the clients that played.
        const double cl_s = std::max(res.played, 1) * seconds;
        engine_sum += engine_ms / cl_s;
        own_sum += relay_own_ms / cl_s;
        engine_min = std::min(engine_min, engine_ms / cl_s);
        engine_max = std::max(engine_max, engine_ms / cl_s);
        own_max = std::max(own_max, relay_own_ms / cl_s);
        std::printf("%8d %7d %8.1f %10lld %13llu %14.2f %14.2f %14.2f %16.2f %8.0f%% %d %s\n", n, res.played, wall,
                    x2 - x1, under, (cpu1 - cpu0) * 1000.0 / cl_s, engine_ms / cl_s, relay_own_ms / cl_s,
                    (own1 - own0) * 1000.0 / cl_s, 100.0 * res.cpu_share, errors, first_error.str().c_str());
        if (!res.limit_lines.empty()) std::printf("%8s relay: %s\n", "", res.limit_lines.c_str());
        std::fflush(stdout);
    }
    std::printf("relay ms/cl-s: the relay process; engine: its aaudio-* threads (until the players closed), "
                "which run the relay's playback callbacks too; own: the relay's other threads.\n");
    std::printf("engine threads %.2f..%.2f ms per client-second, against %.2f for a stream whose callback does "
                "nothing; the relay's own threads at most %.2f. %s\n",
                engine_min, engine_max, pacing.cpu_ms_per_s, own_max,
                engine_sum >= own_sum ? "The relay's CPU is the host engine's pacing: the scale limit is the "
                                        "host engine, not the relay."
                                      : "Most of the relay's CPU is its own threads: the scale limit is the "
                                        "relay, not the host engine.");
    // The limit as observed: the largest count that played clean, and what
    // the first count that did not ran into.
    int clean = 0;
    const CountResult* first_bad = nullptr;
    for (const CountResult& r : outcome) {
        bool ok = r.played == r.clients && r.xruns == 0 && r.underruns == 0;
        if (ok && !first_bad) clean = r.clients;
        if (!ok && !first_bad) first_bad = &r;
    }
    std::printf("observed limit on %d CPU(s): ", cpus);
    if (clean > 0) std::printf("every client played clean (no xrun or underrun after the first second) up to %d", clean);
    else std::printf("no count played clean");
    if (first_bad)
        std::printf("; at %d: %d of %d played, %lld xruns, %llu underruns, relay and players %.0f%% of the CPUs%s\n",
                    first_bad->clients, first_bad->played, first_bad->clients, first_bad->xruns, first_bad->underruns,
                    100.0 * first_bad->cpu_share,
                    first_bad->cpu_share > 0.9 ? " (the CPUs were full)" : " (the CPUs were not full)");
    else std::printf(", the largest count run\n");
    return 0;
}
