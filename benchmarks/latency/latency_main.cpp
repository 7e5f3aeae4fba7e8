// SPDX-License-Identifier: MIT
// Write -> presentation latency, the relay against PulseAudio with
// module-quillon-sink and against the floor of the device, on the same host
// engine, in one run.
//
// Usage: latency_bench [--seconds S (10)] [--pa-best-tlength-ms T (2)]
//                      [--rows NAME[,NAME...]] [--low-ms MS] [--low-fill-floor FRAMES]
//                      [--out DIR]
//
// Rows (all by default, in this order):
//   pulse-default  pa_simple without buffer attributes (what paplay asks for)
//   pulse-best     pa_simple at tlength T, PulseAudio's lowest (nothing lower helps)
//   relay-low      velmora_client_options_recommended: velmora-play's default
//                  (--low-ms replaces its device buffer, --low-fill-floor sets
//                  the client's fill_floor_frames: a ring goal never below it)
//   relay-safe     a hello that asks for nothing, goal = the relay's target:
//                  velmora-play --latency=safe, the defaults before
//   floor          an AAudio stream of this process, two bursts of device
//                  buffer (the least the host engine plays without an xrun
//                  on nearly every callback), fed one burst at a time
//                  (floor_player.h)
//   floor-1burst   the same with one burst of device buffer
// With --out, DIR/<row>.txt gets the row's latencies (ms, one a line) and, for
// the relay rows, DIR/<row>.timeline.csv (t_s,latency_ms per impulse) and
// DIR/<row>.stats.csv (t_s,device_buffer_ms,target_fill_ms,fill_goal_ms,underruns
// every 50 ms), times from the start of the play.
#include "floor_player.h"
#include "impulse_train.h"
#include "output_reader.h"
#include "pa_daemon.h"
#include "proc_cpu.h"
#include "pulse_player.h"
#include "relay_player.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace latency;

namespace {

struct Row {
    std::string name, setting;
    std::vector<double> ms;  // write -> presentation, sorted
    std::vector<std::pair<double, double>> timeline;  // (s since the start, ms) per impulse found
    size_t sent = 0;
    double cpu_ms_per_s = -1;  // server process CPU per second of client audio; < 0 = not measured
    long long underruns = -1;
    long long xruns = -1;
    std::string underrun_kind;
    std::vector<StatSample> samples;
    std::vector<std::pair<int64_t, long long>> xrun_samples;
    int64_t start_ns = 0;
    std::string error;
    std::string not_found;  // impulses sent but not found in what played, with their write times
};

double quantile(const std::vector<double>& v, double q) {
    if (v.empty()) return 0;
    size_t i = static_cast<size_t>(q * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

void collect(Row* row, const PlayResult& play, const std::string& wav, std::string* why) {
    std::string csv = wav.substr(0, wav.size() - 4) + ".presentation.csv";
    std::map<int, int64_t> presented = presented_impulses(wav, csv, why);
    row->sent = play.write_ns.size();
    row->start_ns = play.start_ns;
    for (auto [k, t] : presented)
        if (k < int(play.write_ns.size()) && play.write_ns[k] > 0) {
            double ms = double(t - play.write_ns[k]) / 1e6;
            row->ms.push_back(ms);
            row->timeline.emplace_back(double(play.write_ns[k] - play.start_ns) / 1e9, ms);
        }
    std::sort(row->ms.begin(), row->ms.end());
    // A frame the server lost shows as an impulse missing: say which, so that
    // a loss at the start or the end can be told from one in the middle.
    int listed = 0, missing = 0;
    for (size_t k = 0; k < play.write_ns.size(); ++k) {
        if (presented.count(int(k)) && play.write_ns[k] > 0) continue;
        ++missing;
        if (listed == 8) continue;
        char b[64];
        if (play.write_ns[k] > 0)
            std::snprintf(b, sizeof b, "%s%zu (written at %.3f s)", listed ? ", " : "", k,
                          double(play.write_ns[k] - play.start_ns) / 1e9);
        else
            std::snprintf(b, sizeof b, "%s%zu (never written)", listed ? ", " : "", k);
        row->not_found += b;
        ++listed;
    }
    if (missing > listed) row->not_found += ", ... (" + std::to_string(missing) + " in all)";
}

double audio_seconds(const ImpulseTrain& train) { return double(train.total_frames()) / kRate; }

Row run_relay(const std::string& name, const std::string& setting, RelayClientConfig cfg,
              const ImpulseTrain& train) {
    Row row;
    row.name = name;
    row.setting = setting;
    test_support::TempDir dir;
    RelayProcess relay(dir.path(), dir.path());
    if (!relay.start(&row.error)) return row;
    cfg.socket = relay.socket();
    cfg.control = relay.control();
    cfg.sample_stats = true;
    double cpu0 = process_cpu_seconds(relay.pid());
    PlayResult play = play_through_relay(cfg, train);
    double cpu1 = process_cpu_seconds(relay.pid());
    relay.stop();  // once the client is gone: the WAV and CSV are complete
    if (!play.error.empty()) {
        row.error = play.error;
        return row;
    }
    row.setting += " (opened at " + std::to_string(play.ack.buffer_frames) + " frames, burst " +
                   std::to_string(play.ack.frames_per_burst) + ")";
    row.cpu_ms_per_s = (cpu1 - cpu0) * 1000.0 / audio_seconds(train);
    row.underruns = play.underruns_after_1s;
    row.underrun_kind = "ring";
    row.xruns = play.xruns_after_1s;
    row.samples = std::move(play.samples);
    row.xrun_samples = std::move(play.xrun_samples);
    collect(&row, play, dir.file("output-1.wav"), &row.error);
    return row;
}

long long sink_xruns(pa_test::Daemon& daemon) {
    long long sum = -1;
    for (const pa_test::EngineStream& s : daemon.engine_streams()) sum = std::max(sum, 0LL) + s.xruns;
    return sum;
}

Row run_pulse(const std::string& name, int tlength_ms, const ImpulseTrain& train) {
    Row row;
    row.name = name;
    row.setting = tlength_ms > 0 ? "pa_simple tlength " + std::to_string(tlength_ms) + " ms"
                                 : "pa_simple, no buffer attributes";
    row.setting += " -> module-quillon-sink";
    pa_test::DaemonConfig cfg;
    cfg.sample_format = "float32le";
    cfg.loads = {"module-quillon-sink"};
    cfg.env["AAUDIO_HOST_PRESENTATION_LOG"] = "1";
    pa_test::Daemon daemon(cfg);
    if (!daemon.start(&row.error)) return row;
    double cpu0 = process_cpu_seconds(daemon.pid());
    // The native protocol's debug line for a stream that ran empty.
    const char* kUnderrun = "Implicit underrun of";
    size_t underruns0 = daemon.log_lines(kUnderrun).size();
    long long xruns0 = 0;
    PlayResult play;
    std::thread player([&] {
        play = play_through_pulse("unix:" + daemon.dir() + "/run/native", "AAudioSink", tlength_ms, train);
    });
    std::this_thread::sleep_for(std::chrono::seconds(1));
    xruns0 = sink_xruns(daemon);
    player.join();
    long long xruns1 = sink_xruns(daemon);
    double cpu1 = process_cpu_seconds(daemon.pid());
    size_t underruns = daemon.log_lines(kUnderrun).size() - underruns0;
    daemon.stop();
    if (!play.error.empty()) {
        row.error = play.error;
        return row;
    }
    row.cpu_ms_per_s = (cpu1 - cpu0) * 1000.0 / audio_seconds(train);
    row.underruns = static_cast<long long>(underruns);
    row.underrun_kind = "stream";
    if (xruns0 >= 0 && xruns1 >= 0) row.xruns = xruns1 - xruns0;
    collect(&row, play, daemon.wav_path(1), &row.error);
    return row;
}

Row run_floor(const std::string& name, int bursts, const ImpulseTrain& train) {
    Row row;
    row.name = name;
    row.setting = "AAudio stream in the bench, " + std::to_string(bursts) + " burst(s) of device buffer, one burst queued";
    test_support::TempDir dir;
    int id = 0;
    long long xruns = -1;
    PlayResult play = play_floor(dir.path(), train, bursts, &id, &xruns);
    if (!play.error.empty()) {
        row.error = play.error;
        return row;
    }
    row.setting += " (burst " + std::to_string(play.ack.frames_per_burst) + ")";
    row.underruns = play.underruns_after_1s;
    row.underrun_kind = "short";
    row.xruns = xruns;
    collect(&row, play, dir.file("output-" + std::to_string(id) + ".wav"), &row.error);
    return row;
}

std::string ratio(const Row& r, const Row* base) {
    if (!base || base->ms.empty() || r.ms.empty()) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.2f", quantile(r.ms, 0.5) / quantile(base->ms, 0.5));
    return b;
}

std::string count(long long n, const std::string& kind) {
    if (n < 0) return "-";
    return std::to_string(n) + (kind.empty() ? "" : " " + kind);
}

void write_files(const std::string& out, const Row& r) {
    std::ofstream f(out + "/" + r.name + ".txt");
    for (double v : r.ms) f << v << "\n";
    if (r.samples.empty()) return;
    std::ofstream t(out + "/" + r.name + ".timeline.csv");
    t << "t_s,latency_ms\n";
    for (auto [s, ms] : r.timeline) t << s << "," << ms << "\n";
    std::ofstream st(out + "/" + r.name + ".stats.csv");
    st << "t_s,device_buffer_ms,target_fill_ms,fill_goal_ms,underruns,xruns\n";
    size_t x = 0;
    long long xruns = 0;
    for (const StatSample& s : r.samples) {
        while (x < r.xrun_samples.size() && r.xrun_samples[x].first <= s.t_ns) xruns = r.xrun_samples[x++].second;
        st << double(s.t_ns - r.start_ns) / 1e9 << "," << s.device_buffer / 48.0 << "," << s.target_fill / 48.0
           << "," << s.fill_goal / 48.0 << "," << s.underruns << "," << xruns << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    int best_tlength = 2;
    int low_ms = 0;
    int low_fill_floor = 0;
    std::vector<std::string> names = {"pulse-default", "pulse-best", "relay-low", "relay-safe", "floor",
                                      "floor-1burst"};
    std::string out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--pa-best-tlength-ms" && i + 1 < argc) best_tlength = std::atoi(argv[++i]);
        else if (a == "--low-ms" && i + 1 < argc) low_ms = std::atoi(argv[++i]);
        else if (a == "--low-fill-floor" && i + 1 < argc) low_fill_floor = std::atoi(argv[++i]);
        else if (a == "--rows" && i + 1 < argc) {
            names.clear();
            std::stringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');) names.push_back(n);
        } else if (a == "--out" && i + 1 < argc) out = argv[++i];
        else {
            std::fprintf(stderr,
                         "usage: latency_bench [--seconds S] [--pa-best-tlength-ms T] [--rows NAME,...] "
                         "[--low-ms MS] [--low-fill-floor FRAMES] [--out DIR]\n");
            return 2;
        }
    }
    if (seconds <= 0 || best_tlength <= 0) {
        std::fprintf(stderr, "latency_bench: --seconds and --pa-best-tlength-ms must be above 0\n");
        return 2;
    }
    // The first second is start-up; impulses from then on.
    ImpulseTrain train(kRate, static_cast<int64_t>((seconds + 1) * kRate));

    std::vector<Row> rows;
    for (const std::string& n : names) {
        if (n == "pulse-default") rows.push_back(run_pulse(n, 0, train));
        else if (n == "pulse-best") rows.push_back(run_pulse(n, best_tlength, train));
        else if (n == "relay-low") {
            RelayClientConfig cfg;
            cfg.recommended = true;
            cfg.ms = low_ms;
            cfg.fill_floor_frames = low_fill_floor;
            std::string setting = "velmora-play default (recommended hello, low fill goal)";
            if (low_ms > 0) setting += ", ms=" + std::to_string(low_ms);
            if (low_fill_floor > 0) setting += ", fill floor " + std::to_string(low_fill_floor) + " frames";
            rows.push_back(run_relay(n, setting, cfg, train));
        } else if (n == "relay-safe") {
            rows.push_back(run_relay(n, "velmora-play --latency=safe (relay defaults, goal = target)",
                                     RelayClientConfig{}, train));
        } else if (n == "floor") rows.push_back(run_floor(n, 2, train));
        else if (n == "floor-1burst") rows.push_back(run_floor(n, 1, train));
        else {
            std::fprintf(stderr, "latency_bench: unknown row %s\n", n.c_str());
            return 2;
        }
        std::fflush(stdout);
    }
    const Row* floor = nullptr;
    const Row* pa_best = nullptr;
    for (const Row& r : rows) {
        if (r.name == "floor") floor = &r;
        if (r.name == "pulse-best") pa_best = &r;
    }

    std::printf("%-14s %9s %7s %7s %7s %7s %12s %6s %8s %7s %7s  %s\n", "config", "found", "median", "p95",
                "p99", "max", "underruns", "xruns", "cpu ms/s", "x floor", "x pa", "setting");
    for (const Row& r : rows) {
        std::string cpu = "-";
        if (r.cpu_ms_per_s >= 0) {
            char b[32];
            std::snprintf(b, sizeof b, "%.2f", r.cpu_ms_per_s);
            cpu = b;
        }
        std::printf("%-14s %4zu/%-4zu %7.2f %7.2f %7.2f %7.2f %12s %6s %8s %7s %7s  %s\n", r.name.c_str(),
                    r.ms.size(), r.sent, quantile(r.ms, 0.5), quantile(r.ms, 0.95), quantile(r.ms, 0.99),
                    r.ms.empty() ? 0 : r.ms.back(), count(r.underruns, r.underrun_kind).c_str(),
                    count(r.xruns, "").c_str(), cpu.c_str(), ratio(r, floor).c_str(), ratio(r, pa_best).c_str(),
                    r.setting.c_str());
        if (!r.error.empty()) std::printf("  %s: %s\n", r.name.c_str(), r.error.c_str());
        if (!r.not_found.empty()) std::printf("  %s: impulses not found: %s\n", r.name.c_str(), r.not_found.c_str());
        if (!out.empty()) write_files(out, r);
    }
    std::printf("latency: CLOCK_MONOTONIC after the write that carried an impulse returned -> the host "
                "engine's presentation time of that frame; ms. Underruns and xruns after the first second. "
                "x floor, x pa: median against the floor's and pulse-best's. cpu: server process "
                "user+system per second of audio.\n");
    for (const Row& r : rows)
        if (r.ms.empty()) return 1;
    return 0;
}
