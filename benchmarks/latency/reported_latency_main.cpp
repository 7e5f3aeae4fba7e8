// SPDX-License-Identifier: MIT
// Reported against true latency: what PulseAudio tells a client
// (pa_simple_get_latency() after each write that carried an impulse) held
// against when the impulse really played, for module-quillon-sink and, as
// the control, module-null-sink.
//
// module-quillon-sink: the true time is the host engine's presentation log.
// module-null-sink has no device: it "plays" what it renders from the moment
// it renders it, and its reported latency includes its own sink latency
// (rendered but not yet "played"). Its true time is taken as the arrival of
// the impulse at a client recording the sink's monitor in 1 ms fragments
// (late by the monitor's delivery, early by at most one null-sink block).
//
// Usage: reported_latency_bench [--seconds S (20)] [--tlength-ms T[,T...] (20,50)] [--load THREADS (0)]
//                               [--nice N (0)] [--sink-args ARGS] [--high-priority] [--dump]
// --load runs that many busy threads in this process during each play, at
// nice N; --sink-args are module-quillon-sink's arguments (e.g.
// buffer_frames=960); --high-priority runs the daemon with real-time I/O
// threads and the client with real-time scheduling (root); --dump prints every impulse (time into the play, true,
// reported).
#include "mono_clock.h"
#include "output_reader.h"
#include "pa_daemon.h"
#include "reported_latency_player.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <pulse/error.h>
#include <pulse/simple.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace latency;

namespace {

struct Row {
    std::string name;
    size_t sent = 0;
    std::vector<LatencySample> samples;
    std::string error;
};

// Busy threads for the length of one play.
class Load {
public:
    Load(int threads, int nice) {
        for (int i = 0; i < threads; ++i)
            threads_.emplace_back([this, nice] {
                // Linux: a thread's own nice value.
                setpriority(PRIO_PROCESS, pid_t(syscall(SYS_gettid)), nice);
                volatile uint64_t x = 0;
                while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
            });
    }
    ~Load() {
        stop_.store(true, std::memory_order_relaxed);
        for (auto& t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Records `source` and notes when each impulse arrived.
class MonitorRecorder {
public:
    MonitorRecorder(const std::string& server, const std::string& source) {
        pa_sample_spec ss{PA_SAMPLE_FLOAT32LE, uint32_t(kRate), 2};
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = 48 * 8;  // 1 ms
        int err = 0;
        s_ = pa_simple_new(server.c_str(), "latency-probe-monitor", PA_STREAM_RECORD, source.c_str(), "monitor",
                           &ss, nullptr, &attr, &err);
        if (!s_) {
            error_ = std::string("pa_simple_new (record): ") + pa_strerror(err);
            return;
        }
        thread_ = std::thread([this] { run(); });
    }
    ~MonitorRecorder() { stop(); }
    void stop() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
        if (s_) pa_simple_free(s_);
        s_ = nullptr;
    }
    const std::string& error() const { return error_; }
    std::map<int, int64_t> arrivals() {
        std::lock_guard<std::mutex> g(mu_);
        return arrivals_;
    }

private:
    void run() {
        float buf[2 * 48];
        int previous = -1, err = 0;
        while (!stop_.load()) {
            if (pa_simple_read(s_, buf, sizeof buf, &err) < 0) {
                error_ = std::string("pa_simple_read: ") + pa_strerror(err);
                return;
            }
            int64_t t = mono_ns();
            for (int i = 0; i < 48; ++i) {
                if (buf[2 * i] < 0.5f) continue;
                int k = decode_impulse(buf[2 * i + 1], previous);
                if (k < 0) continue;
                previous = k;
                std::lock_guard<std::mutex> g(mu_);
                arrivals_[k] = t;
            }
        }
    }

    pa_simple* s_ = nullptr;
    std::string error_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::map<int, int64_t> arrivals_;
};

struct LoadConfig {
    int threads = 0;
    int nice = 0;
    bool high_priority = false;  // daemon and client at raised priority
};

Row run_quillon(bool float_daemon, int tlength_ms, const ImpulseTrain& train, const LoadConfig& lc,
                const std::string& sink_args) {
    Row row;
    row.name = std::string("quillon ") + (float_daemon ? "float" : "s16") + " " + std::to_string(tlength_ms) + " ms";
    pa_test::DaemonConfig cfg;
    cfg.sample_format = float_daemon ? "float32le" : "s16le";
    cfg.high_priority = lc.high_priority;
    cfg.loads = {"module-quillon-sink " + sink_args};
    cfg.env["AAUDIO_HOST_PRESENTATION_LOG"] = "1";
    pa_test::Daemon daemon(cfg);
    if (!daemon.start(&row.error)) return row;
    PulsePlayConfig pc;
    pc.server = "unix:" + daemon.dir() + "/run/native";
    pc.sink = "AAudioSink";
    pc.tlength_ms = tlength_ms;
    pc.float_samples = float_daemon;
    pc.high_priority = lc.high_priority;
    ReportedPlay play;
    {
        Load load(lc.threads, lc.nice);
        play = play_reporting_latency(pc, train);
    }
    daemon.stop();  // closes the stream: the WAV and the log are complete
    row.error = play.error;
    std::string wav = daemon.wav_path(1);
    std::string why;
    auto presented = presented_impulses(wav, wav.substr(0, wav.size() - 4) + ".presentation.csv", &why);
    if (row.error.empty()) row.error = why;
    size_t missing = 0;
    row.samples = latency_samples(play, presented, &missing);
    row.sent = row.samples.size() + missing;
    return row;
}

Row run_null(int tlength_ms, const ImpulseTrain& train, const LoadConfig& lc) {
    Row row;
    row.name = "null-sink float " + std::to_string(tlength_ms) + " ms";
    pa_test::DaemonConfig cfg;
    cfg.sample_format = "float32le";
    cfg.high_priority = lc.high_priority;
    cfg.loads = {"module-null-sink sink_name=null"};
    cfg.write_wavs = false;
    pa_test::Daemon daemon(cfg);
    if (!daemon.start(&row.error)) return row;
    std::string server = "unix:" + daemon.dir() + "/run/native";
    MonitorRecorder monitor(server, "null.monitor");
    if (!monitor.error().empty()) {
        row.error = monitor.error();
        return row;
    }
    PulsePlayConfig pc;
    pc.server = server;
    pc.sink = "null";
    pc.high_priority = lc.high_priority;
    pc.tlength_ms = tlength_ms;
    ReportedPlay play;
    {
        Load load(lc.threads, lc.nice);
        play = play_reporting_latency(pc, train);
    }
    monitor.stop();
    daemon.stop();
    row.error = play.error.empty() ? monitor.error() : play.error;
    size_t missing = 0;
    row.samples = latency_samples(play, monitor.arrivals(), &missing);
    row.sent = row.samples.size() + missing;
    return row;
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 20;
    std::vector<int> tlengths = {20, 50};
    LoadConfig lc;
    std::string sink_args;
    bool dump = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds" && i + 1 < argc) seconds = std::atof(argv[++i]);
        else if (a == "--tlength-ms" && i + 1 < argc) {
            tlengths.clear();
            for (char* t = std::strtok(argv[++i], ","); t; t = std::strtok(nullptr, ","))
                if (std::atoi(t) > 0) tlengths.push_back(std::atoi(t));
        } else if (a == "--load" && i + 1 < argc) lc.threads = std::atoi(argv[++i]);
        else if (a == "--nice" && i + 1 < argc) lc.nice = std::atoi(argv[++i]);
        else if (a == "--sink-args" && i + 1 < argc) sink_args = argv[++i];
        else if (a == "--high-priority") lc.high_priority = true;
        else if (a == "--dump") dump = true;
        else {
            std::fprintf(stderr, "usage: reported_latency_bench [--seconds S] [--tlength-ms T[,T...]] [--load THREADS] [--nice N] "
                         "[--sink-args ARGS] [--high-priority] [--dump]\n");
            return 2;
        }
    }
    // The first second is start-up; impulses from then on.
    ImpulseTrain train(kRate, static_cast<int64_t>((seconds + 1) * kRate));

    std::vector<Row> rows;
    for (int t : tlengths) {
        rows.push_back(run_quillon(false, t, train, lc, sink_args));
        rows.push_back(run_quillon(true, t, train, lc, sink_args));
        rows.push_back(run_null(t, train, lc));
    }

    std::printf("%-24s %9s %17s %17s %17s\n", "sink, daemon, tlength", "found", "true ms", "reported ms",
                "difference ms");
    std::printf("%-24s %9s %8s %8s %8s %8s %8s %8s\n", "", "", "median", "p95", "median", "p95", "median", "p95|.|");
    bool ok = true;
    for (const Row& r : rows) {
        std::vector<double> t, rep, diff, adiff;
        for (const LatencySample& s : r.samples) {
            t.push_back(s.true_ms);
            rep.push_back(s.reported_ms);
            diff.push_back(s.difference_ms());
            adiff.push_back(std::fabs(s.difference_ms()));
        }
        std::printf("%-24s %4zu/%-4zu %8.2f %8.2f %8.2f %8.2f %8.2f %8.2f\n", r.name.c_str(), r.samples.size(), r.sent,
                    quantile(t, 0.5), quantile(t, 0.95), quantile(rep, 0.5), quantile(rep, 0.95), quantile(diff, 0.5),
                    quantile(adiff, 0.95));
        if (!r.error.empty()) std::printf("  %s: %s\n", r.name.c_str(), r.error.c_str());
        if (dump)
            for (const LatencySample& s : r.samples)
                std::printf("  %s impulse %d at %.3f s: true %.2f reported %.2f\n", r.name.c_str(), s.impulse,
                            double(s.asked_ns - r.samples.front().asked_ns) / 1e9, s.true_ms, s.reported_ms);
        if (r.samples.empty()) ok = false;
    }
    std::printf("true: when the impulse played - when the latency was asked + the frames written after it; "
                "reported: pa_simple_get_latency(); difference: reported - true.%s\n",
                lc.threads ? (" Load: " + std::to_string(lc.threads) + " busy threads at nice " +
                              std::to_string(lc.nice) + ".").c_str()
                           : "");
    if (!sink_args.empty()) std::printf("module-quillon-sink %s\n", sink_args.c_str());
    return ok ? 0 : 1;
}
