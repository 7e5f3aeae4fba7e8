// Write -> presentation latency and CPU cost, the relay against PulseAudio
// with module-quillon-sink, on the same host engine, in one run.
//
// Usage: latency_bench [--seconds S (10)] [--pa-tlength-ms T[,T...] (10,20)] [--out DIR]
// One PulseAudio row per target length. With --out, the latencies of each
// configuration go to DIR/<name>.txt (ms, one a line) for plotting.
#include "impulse_train.h"
#include "output_reader.h"
#include "pa_daemon.h"
#include "proc_cpu.h"
#include "pulse_player.h"
#include "relay_player.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace latency;

namespace {

struct Row {
    std::string name, setting;
    std::vector<double> ms;  // write -> presentation, sorted
    size_t sent = 0;
    double cpu_ms_per_s = 0;  // server process CPU per second of client audio
    std::string underruns;
    std::string error;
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
    for (auto [k, t] : presented)
        if (k < int(play.write_ns.size()) && play.write_ns[k] > 0)
            row->ms.push_back(double(t - play.write_ns[k]) / 1e6);
    std::sort(row->ms.begin(), row->ms.end());
}

Row run_relay(const std::string& name, const std::string& setting, RelayClientConfig cfg,
              const ImpulseTrain& train) {
    Row row;
    row.name = name;
    row.setting = setting;
    test_support::TempDir dir;
    RelayProcess relay(dir.path(), dir.path());
    if (!relay.start(&row.error)) return row;
    cfg.socket = relay.socket();
    double cpu0 = process_cpu_seconds(relay.pid());
    PlayResult play = play_through_relay(cfg, train);
    double cpu1 = process_cpu_seconds(relay.pid());
    relay.stop();  // closes the stream: the WAV and CSV are complete
    if (!play.error.empty()) {
        row.error = play.error;
        return row;
    }
    row.setting += " (device buffer " + std::to_string(play.ack.buffer_frames) + ", burst " +
                   std::to_string(play.ack.frames_per_burst) + ")";
    row.cpu_ms_per_s = (cpu1 - cpu0) * 1000.0 / (double(train.total_frames()) / kRate);
    row.underruns = std::to_string(play.underruns_after_1s) + " ring";
    collect(&row, play, dir.file("output-1.wav"), &row.error);
    return row;
}

Row run_pulse(int tlength_ms, const ImpulseTrain& train) {
    Row row;
    row.name = "pulse-" + std::to_string(tlength_ms) + "ms";
    row.setting = "pa_simple tlength " + std::to_string(tlength_ms) + " ms -> module-quillon-sink";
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
    PlayResult play = play_through_pulse("unix:" + daemon.dir() + "/run/native", "AAudioSink", tlength_ms, train);
    double cpu1 = process_cpu_seconds(daemon.pid());
    size_t underruns = daemon.log_lines(kUnderrun).size() - underruns0;
    daemon.stop();
    if (!play.error.empty()) {
        row.error = play.error;
        return row;
    }
    row.cpu_ms_per_s = (cpu1 - cpu0) * 1000.0 / (double(train.total_frames()) / kRate);
    row.underruns = std::to_string(underruns) + " stream";
    collect(&row, play, daemon.wav_path(1), &row.error);
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 10;
    std::vector<int> tlengths = {10, 20};
    std::string out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--pa-tlength-ms" && i + 1 < argc) {
            tlengths.clear();
            for (char* t = std::strtok(argv[++i], ","); t; t = std::strtok(nullptr, ","))
                if (std::atoi(t) > 0) tlengths.push_back(std::atoi(t));
        }
        else if (a == "--out" && i + 1 < argc) out = argv[++i];
        else {
            std::fprintf(stderr, "usage: latency_bench [--seconds S] [--pa-tlength-ms T[,T...]] [--out DIR]\n");
            return 2;
        }
    }
    // The first second is start-up; impulses from then on.
    ImpulseTrain train(kRate, static_cast<int64_t>((seconds + 1) * kRate));

    RelayClientConfig defaults;
    RelayClientConfig low;
    low.bf = 192;  // one burst of device buffer
    std::vector<Row> rows;
    rows.push_back(run_relay("relay-default", "velmora_client defaults", defaults, train));
    rows.push_back(run_relay("relay-low", "velmora_client bf=192", low, train));
    for (int t : tlengths) rows.push_back(run_pulse(t, train));

    std::printf("%-14s %8s %8s %8s %8s %10s  %-16s %s\n", "config", "found", "median", "p95", "max",
                "cpu ms/s", "underruns", "setting");
    for (const Row& r : rows) {
        std::printf("%-14s %4zu/%-3zu %8.2f %8.2f %8.2f %10.2f  %-16s %s\n", r.name.c_str(), r.ms.size(),
                    r.sent, quantile(r.ms, 0.5), quantile(r.ms, 0.95), r.ms.empty() ? 0 : r.ms.back(),
                    r.cpu_ms_per_s, r.underruns.c_str(), r.setting.c_str());
        if (!r.error.empty()) std::printf("  %s: %s\n", r.name.c_str(), r.error.c_str());
        if (!out.empty()) {
            std::ofstream f(out + "/" + r.name + ".txt");
            for (double v : r.ms) f << v << "\n";
        }
    }
    for (size_t p = 2; p < rows.size(); ++p) {
        const Row& pa = rows[p];
        for (int i = 0; i < 2; ++i) {
            const Row& r = rows[i];
            if (r.ms.empty() || pa.ms.empty()) continue;
            std::printf("ratio %s / %s: median %.2f, p95 %.2f, cpu %.2f\n", pa.name.c_str(), r.name.c_str(),
                        quantile(pa.ms, 0.5) / quantile(r.ms, 0.5),
                        quantile(pa.ms, 0.95) / quantile(r.ms, 0.95),
                        r.cpu_ms_per_s > 0 ? pa.cpu_ms_per_s / r.cpu_ms_per_s : 0.0);
        }
    }
    std::printf("latency: CLOCK_MONOTONIC after the write that carried an impulse returned -> the host "
                "engine's presentation time of that frame; ms. cpu: server process user+system per "
                "second of audio.\n");
    for (const Row& r : rows)
        if (r.ms.empty()) return 1;
    return 0;
}
