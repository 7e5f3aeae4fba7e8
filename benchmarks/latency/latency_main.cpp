// SPDX-License-Identifier: MIT
// Write -> presentation latency, the relay against PulseAudio with
// module-quillon-sink and against the floor of the device, on the same host
// engine, in one run.
//
// Usage: latency_bench [--seconds S (10)] [--pasimple-tlength-ms T (2)]
//                      [--rows NAME[,NAME...]] [--low-ms MS] [--low-fill-floor FRAMES]
//                      [--pa-realtime] [--out DIR]
//
// Rows (all by default, in this order):
//   paplay, paplay-<N>ms   an unmodified paplay without attributes, and with
//   pacat, pacat-<N>ms     --latency-msec N (1, 2, 5, 10); pacat the same
//                          (--playback --file-format=wav), each into a fresh
//                          daemon (float32, module-quillon-sink at its
//                          defaults). Write times from the write clock shim.
//   pasimple-default       a libpulse pa_simple client without buffer
//                          attributes (pa_simple asks for an adjusted latency)
//   pasimple-<T>ms         pa_simple at tlength T (--pasimple-tlength-ms) with minreq pinned to one
//                          burst: a client tuned by hand, not what a tool gets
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
// --pa-realtime runs the PulseAudio daemons with real-time scheduling and
// high priority (PulseAudio's own defaults, which it takes where it may: as
// root), so that the sink's I/O thread runs at SCHED_RR; without it they run
// at normal priority.
// After the rows, `pulse-best` repeats the paplay/pacat row with the lowest
// median among those that stayed clean (every impulse found, no underrun
// after the first second); "x pa" is against it.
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
#include "pulse_tool_player.h"
#include "relay_player.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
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
    long long growths = -1;  // device buffer growths after the first second (relay rows)
    std::string underrun_kind;
    std::vector<StatSample> samples;
    std::vector<std::pair<int64_t, long long>> xrun_samples;
    int64_t start_ns = 0;
    std::string error;
    std::string not_found;  // impulses sent but not found in what played, with their write times
};

// Nearest-rank quantile of a list that must already be sorted ascending; nothing is interpolated.
// With 10 values the median is index 0.5 * 9 + 0.5 = 5 and p95 is index 9 (9.05 cut down). An
// empty list gives 0.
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

// Length of the sound played, not of the wall time; it includes the start-up second added in main,
// so the default of 10 s counts as 11.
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
    row.growths = 0;
    for (size_t i = 1; i < row.samples.size(); ++i)
        if (row.samples[i].t_ns >= play.start_ns + 1'000'000'000 &&
            row.samples[i].device_buffer > row.samples[i - 1].device_buffer)
            ++row.growths;
    collect(&row, play, dir.file("output-1.wav"), &row.error);
    return row;
}

// Sum over the daemon's engine streams, or -1 when it has none, which keeps "no stream" apart from
// "no xruns". Two streams with 2 and 3 give max(-1, 0) + 2 = 2, then 5.
long long sink_xruns(pa_test::Daemon& daemon) {
    long long sum = -1;
    for (const pa_test::EngineStream& s : daemon.engine_streams()) sum = std::max(sum, 0LL) + s.xruns;
    return sum;
}

// One row on a fresh PulseAudio daemon with module-quillon-sink at its
// defaults: `play` plays the train and calls its argument one second in,
// where underruns and xruns start to count.
bool g_pa_realtime = false;  // --pa-realtime

Row run_pulse(const std::string& name, const std::string& setting,
              const std::function<PlayResult(pa_test::Daemon&, const std::function<void()>&)>& play_fn,
              const ImpulseTrain& train) {
    Row row;
    row.name = name;
    row.setting = setting + " -> module-quillon-sink";
    if (g_pa_realtime) row.setting += " (daemon --realtime --high-priority)";
    pa_test::DaemonConfig cfg;
    cfg.high_priority = g_pa_realtime;
    cfg.sample_format = "float32le";
    cfg.loads = {"module-quillon-sink"};
    cfg.env["AAUDIO_HOST_PRESENTATION_LOG"] = "1";
    pa_test::Daemon daemon(cfg);
    if (!daemon.start(&row.error)) return row;
    double cpu0 = process_cpu_seconds(daemon.pid());
    // The native protocol's debug line for a stream that ran empty (one that
    // ran empty after the client asked for a drain is an "Implicit drain").
    const char* kUnderrun = "Implicit underrun of";
    size_t underruns0 = 0;
    long long xruns0 = -1;
    PlayResult play = play_fn(daemon, [&] {
        underruns0 = daemon.log_lines(kUnderrun).size();
        xruns0 = sink_xruns(daemon);
    });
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

Row run_pa_simple(const std::string& name, int tlength_ms, const ImpulseTrain& train) {
    std::string setting = tlength_ms > 0 ? "pa_simple tlength " + std::to_string(tlength_ms) +
                                               " ms, minreq one burst (192 frames)"
                                         : "pa_simple, no buffer attributes";
    return run_pulse(name, setting, [&](pa_test::Daemon& daemon, const std::function<void()>& at_1s) {
        PlayResult play;
        std::thread player([&] {
            play = play_through_pulse("unix:" + daemon.dir() + "/run/native", "AAudioSink", tlength_ms, train);
        });
        std::this_thread::sleep_for(std::chrono::seconds(1));
        at_1s();
        player.join();
        return play;
    }, train);
}

Row run_pulse_tool(const std::string& name, PulseTool tool, int latency_msec, const ImpulseTrain& train) {
    std::string setting = tool == PulseTool::paplay ? "paplay" : "pacat";
    setting += latency_msec > 0 ? " --latency-msec=" + std::to_string(latency_msec) : ", no attributes";
    return run_pulse(name, setting, [&](pa_test::Daemon& daemon, const std::function<void()>& at_1s) {
        return play_with_pulse_tool(daemon, tool, latency_msec, "AAudioSink", train, daemon.dir(), at_1s);
    }, train);
}

// The real tools' rows: name, tool, --latency-msec (0: none).
struct ToolRow {
    const char* name;
    PulseTool tool;
    int latency_msec;
};
const ToolRow kToolRows[] = {
    {"paplay", PulseTool::paplay, 0},      {"paplay-1ms", PulseTool::paplay, 1},
    {"paplay-2ms", PulseTool::paplay, 2},  {"paplay-5ms", PulseTool::paplay, 5},
    {"paplay-10ms", PulseTool::paplay, 10}, {"pacat", PulseTool::pacat, 0},
    {"pacat-1ms", PulseTool::pacat, 1},    {"pacat-2ms", PulseTool::pacat, 2},
    {"pacat-5ms", PulseTool::pacat, 5},    {"pacat-10ms", PulseTool::pacat, 10},
};

const ToolRow* tool_row(const std::string& name) {
    for (const ToolRow& t : kToolRows)
        if (name == t.name) return &t;
    return nullptr;
}

// PulseAudio's best: the real tools' row with the lowest median of those
// that stayed clean. Null when none did.
const Row* pulse_best_of(const std::vector<Row>& rows) {
    const Row* best = nullptr;
    for (const Row& r : rows) {
        if (!tool_row(r.name) || !r.error.empty() || r.ms.empty() || r.ms.size() != r.sent || r.underruns != 0)
            continue;
        if (!best || quantile(r.ms, 0.5) < quantile(best->ms, 0.5)) best = &r;
    }
    return best;
}

// Plays the train inside this process, with no server in between, so cpu_ms_per_s stays at -1 and
// the table shows "-".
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
    // The file is named after the stream's id, which play_floor hands back; it cannot be taken to
    // be 1, since both floor rows open their streams in this one process.
    collect(&row, play, dir.file("output-" + std::to_string(id) + ".wav"), &row.error);
    return row;
}

// Median of r over the median of base: 12 ms against 8 ms prints 1.50. It is "-" when the base row
// was not run or either row found no impulse.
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

// Each row gets its sorted latencies; the two CSV files need stat samples, which only run_relay
// fills in.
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
    // Both lists are walked once, in time order, and each line carries the latest xrun count taken
    // at or before it. With counts 0 at 100 ms and 2 at 150 ms, a sample at 120 ms shows 0 and one
    // at 160 ms shows 2.
    for (const StatSample& s : r.samples) {
        while (x < r.xrun_samples.size() && r.xrun_samples[x].first <= s.t_ns) xruns = r.xrun_samples[x++].second;
        // Frames divided by 48 are milliseconds at 48000 Hz: 480 frames print as 10.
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
    std::vector<std::string> names;  // empty: every row
    std::string out;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--pasimple-tlength-ms" && i + 1 < argc) best_tlength = std::atoi(argv[++i]);
        else if (a == "--low-ms" && i + 1 < argc) low_ms = std::atoi(argv[++i]);
        else if (a == "--low-fill-floor" && i + 1 < argc) low_fill_floor = std::atoi(argv[++i]);
        else if (a == "--rows" && i + 1 < argc) {
            names.clear();
            std::stringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');) names.push_back(n);
        } else if (a == "--out" && i + 1 < argc) out = argv[++i];
        else if (a == "--pa-realtime") g_pa_realtime = true;
        else {
            std::fprintf(stderr,
                         "usage: latency_bench [--seconds S] [--pasimple-tlength-ms T] [--rows NAME,...] "
                         "[--low-ms MS] [--low-fill-floor FRAMES] [--pa-realtime] [--out DIR]\n");
            return 2;
        }
    }
    if (seconds <= 0 || best_tlength <= 0) {
        std::fprintf(stderr, "latency_bench: --seconds and --pasimple-tlength-ms must be above 0\n");
        return 2;
    }
    if (names.empty()) {
        for (const ToolRow& t : kToolRows) names.push_back(t.name);
        for (std::string n : {std::string("pasimple-default"), "pasimple-" + std::to_string(best_tlength) + "ms",
                              std::string("relay-low"), std::string("relay-safe"), std::string("floor"),
                              std::string("floor-1burst")})
            names.push_back(n);
    }
    // The first second is start-up; impulses from then on.
    ImpulseTrain train(kRate, static_cast<int64_t>((seconds + 1) * kRate));

    std::vector<Row> rows;
    for (const std::string& n : names) {
        if (const ToolRow* t = tool_row(n)) rows.push_back(run_pulse_tool(n, t->tool, t->latency_msec, train));
        else if (n == "pasimple-default") rows.push_back(run_pa_simple(n, 0, train));
        else if (n == "pasimple-" + std::to_string(best_tlength) + "ms")
            rows.push_back(run_pa_simple(n, best_tlength, train));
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
    // Appended as a row of its own (a copy: `rows` may move when it grows,
    // so pointers into it are taken after).
    std::string best_note;
    if (const Row* b = pulse_best_of(rows)) {
        Row best = *b;
        best.name = "pulse-best";
        best.setting = "= " + b->name + ", the lowest median of the clean paplay/pacat rows";
        rows.push_back(std::move(best));
    } else {
        for (const Row& r : rows)
            if (tool_row(r.name)) best_note = "pulse-best: no paplay/pacat row stayed clean";
    }
    const Row* floor = nullptr;
    const Row* pa_best = nullptr;
    for (const Row& r : rows) {
        if (r.name == "floor") floor = &r;
        if (r.name == "pulse-best") pa_best = &r;
    }

    std::printf("%-16s %9s %8s %8s %8s %8s %12s %6s %5s %8s %7s %7s  %s\n", "config", "found", "median", "p95",
                "p99", "max", "underruns", "xruns", "grow", "cpu ms/s", "x floor", "x pa", "setting");
    for (const Row& r : rows) {
        std::string cpu = "-";
        if (r.cpu_ms_per_s >= 0) {
            char b[32];
            std::snprintf(b, sizeof b, "%.2f", r.cpu_ms_per_s);
            cpu = b;
        }
        std::printf("%-16s %4zu/%-4zu %8.2f %8.2f %8.2f %8.2f %12s %6s %5s %8s %7s %7s  %s\n", r.name.c_str(),
                    r.ms.size(), r.sent, quantile(r.ms, 0.5), quantile(r.ms, 0.95), quantile(r.ms, 0.99),
                    r.ms.empty() ? 0 : r.ms.back(), count(r.underruns, r.underrun_kind).c_str(),
                    count(r.xruns, "").c_str(), count(r.growths, "").c_str(), cpu.c_str(), ratio(r, floor).c_str(),
                    ratio(r, pa_best).c_str(), r.setting.c_str());
        if (!r.error.empty()) std::printf("  %s: %s\n", r.name.c_str(), r.error.c_str());
        if (!r.not_found.empty()) std::printf("  %s: impulses not found: %s\n", r.name.c_str(), r.not_found.c_str());
        if (!out.empty()) write_files(out, r);
    }
    if (!best_note.empty()) std::printf("%s\n", best_note.c_str());
    std::printf("latency: CLOCK_MONOTONIC after the write that carried an impulse returned -> the host "
                "engine's presentation time of that frame (paplay, pacat: their pa_stream_write() returned, from "
                "the write clock shim); ms. Underruns, xruns and device buffer growths (grow) after the first "
                "second. x floor, x pa: median against the floor's and pulse-best's. cpu: server process "
                "user+system per second of audio.\n");
    for (const Row& r : rows)
        if (r.ms.empty()) return 1;
    return 0;
}
