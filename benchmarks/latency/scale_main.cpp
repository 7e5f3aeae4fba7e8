// Many relay clients at once on the real-time engine: for each count, that
// many velmora_client players (threads of this process) play for S seconds
// into one relay (no WAV output, so the relay's CPU is the relay's own).
// Prints xruns and ring underruns counted after the first second, the
// relay's CPU per client-second and that of the players (this process).
//
// Usage: relay_scale_bench [--seconds S (60)] [counts... (1 8 32 64)]
#include "impulse_train.h"
#include "proc_cpu.h"
#include "relay_player.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace latency;

namespace {

// Sum of xruns over the engine's output streams now.
long long engine_xruns(const std::string& control) {
    long long sum = 0;
    for (const std::string& l : test_support::engine_control(control, "streams")) {
        size_t at = l.find(" xruns=");
        if (l.find(" output ") != std::string::npos && at != std::string::npos)
            sum += std::atoll(l.c_str() + at + 7);
    }
    return sum;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 60;
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (std::atoi(argv[i]) > 0) counts.push_back(std::atoi(argv[i]));
        else {
            std::fprintf(stderr, "usage: relay_scale_bench [--seconds S] [counts...]\n");
            return 2;
        }
    }
    if (counts.empty()) counts = {1, 8, 32, 64};
    ImpulseTrain train(kRate, static_cast<int64_t>(seconds * kRate));

    std::printf("%8s %8s %10s %13s %16s %16s %s\n", "clients", "seconds", "xruns>1s", "underruns>1s",
                "relay ms/cl-s", "clients ms/cl-s", "errors");
    for (int n : counts) {
        test_support::TempDir dir;
        RelayProcess relay(dir.path(), "");
        std::string why;
        if (!relay.start(&why)) {
            std::printf("%8d relay did not start: %s\n", n, why.c_str());
            return 1;
        }
        std::vector<PlayResult> results(static_cast<size_t>(n));
        std::vector<std::thread> players;
        double cpu0 = process_cpu_seconds(relay.pid());
        double own0 = process_cpu_seconds(getpid());
        int64_t t0 = mono_ns();
        for (int i = 0; i < n; ++i)
            players.emplace_back([&, i] {
                RelayClientConfig cfg;
                cfg.socket = relay.socket();
                results[size_t(i)] = play_through_relay(cfg, train);
            });
        // xruns after the first second, read while every stream is still open.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        long long x1 = engine_xruns(relay.control());
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds - 2.0));
        long long x2 = engine_xruns(relay.control());
        for (auto& t : players) t.join();
        double wall = double(mono_ns() - t0) / 1e9;
        double cpu1 = process_cpu_seconds(relay.pid());
        double own1 = process_cpu_seconds(getpid());
        relay.stop();
        unsigned long long under = 0;
        int errors = 0;
        std::ostringstream first_error;
        for (const PlayResult& r : results) {
            under += r.underruns_after_1s;
            if (!r.error.empty() && errors++ == 0) first_error << r.error;
        }
        std::printf("%8d %8.1f %10lld %13llu %16.2f %16.2f %d %s\n", n, wall, x2 - x1, under,
                    (cpu1 - cpu0) * 1000.0 / (n * seconds), (own1 - own0) * 1000.0 / (n * seconds), errors,
                    first_error.str().c_str());
        std::fflush(stdout);
    }
    return 0;
}
