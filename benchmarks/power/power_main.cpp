// SPDX-License-Identifier: MIT
// What a stream that may sleep costs against a low-latency one: velmora-play
// playing a tone through its own velmora-relay on the host engine, once with
// the tools' low-latency default and once as a player that asks for a deep
// device buffer (--ms, 200 ms by default), which the relay serves in power
// saving mode. Per second of audio it prints the CPU time and the wake-ups
// (voluntary + nonvoluntary context switches, /proc/<pid>/task/*/status) of
// the relay's own threads, the engine's callback thread and the client
// process, and the latency the relay reports (ring fill + device buffer),
// sampled after the measured window so that the status socket's thread is
// not in the figures.
//
// usage: power_bench [--seconds N] [--wish-ms M] [--runs R]
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "process.h"
#include "thread_cpu.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Defaults for the command line. `seconds` is the length of the measured window only; the player
// is told to play longer than that.
struct Options {
    double seconds = 10;
    int wish_ms = 200;
    int runs = 1;
};

// Totals over the whole measured window, not rates; `per_s` divides them by the elapsed time when
// they are printed or compared.
struct Cost {
    double cpu_ms = 0;
    long long wakeups = 0;
};

// One run of one mode. A row that `measure` returns with an empty `error` holds at least one entry
// in `latency_ms`, and `print_row` and the summary in `main` index into it on that strength.
struct Row {
    std::string name;
    std::string error;
    int perf = 0, burst = 0, buffer = 0;
    Cost relay, engine, client;
    double audio_s = 0;
    std::vector<double> latency_ms;
    long long underruns = 0, xruns = 0;
};

// One status request; the objects of its reply.
std::optional<std::vector<json>> status(const std::string& path, const char* request) {
    // Each request opens its own connection. The reply is one JSON object per line, closed by an
    // object whose `end` is true; if the connection ends or fails before that, the objects already
    // read are dropped and the result is nullopt.
    int fd = test_support::connect_unix(path);
    if (fd < 0) return std::nullopt;
    std::string line = std::string(request) + "\n";
    std::vector<json> out;
    std::string pending;
    bool ok = test_support::send_all(fd, line.data(), line.size());
    char buf[4096];
    while (ok) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            ok = false;
            break;
        }
        // A read can stop in the middle of a line, so the tail stays in `pending` until its
        // newline arrives: after `{"a":1}\n{"b"` one object is parsed and `{"b"` waits for the
        // next read.
        pending.append(buf, static_cast<size_t>(n));
        size_t nl;
        bool end = false;
        while ((nl = pending.find('\n')) != std::string::npos) {
            // The last argument turns parse exceptions off; a malformed line comes back as a
            // discarded value and is skipped.
            json j = json::parse(pending.substr(0, nl), nullptr, false);
            pending.erase(0, nl + 1);
            if (j.is_discarded()) continue;
            if (j.value("end", false)) end = true;
            else out.push_back(j);
        }
        if (end) break;
    }
    close(fd);
    if (!ok) return std::nullopt;
    return out;
}

// Returns the first client in state "serving". Nullopt covers both a failed request and a reply
// with no such client, and `measure` treats either as one missed sample.
std::optional<json> serving_client(const std::string& status_path) {
    auto reply = status(status_path, "clients");
    if (!reply) return std::nullopt;
    for (const json& c : *reply)
        if (c.value("state", "") == "serving") return c;
    return std::nullopt;
}

// Preemptions are added to the wake-ups, which makes the figure the sum of voluntary and
// nonvoluntary switches that the table announces.
Cost add(Cost c, const bench::ThreadDelta& d) {
    c.cpu_ms += d.cpu_ms;
    c.wakeups += d.wakeups + d.preempted;
    return c;
}

// Serves `measure` as the sign that the relay has opened its output stream: it polls this until a
// thread with a callback thread's name shows up.
bool has_callback_thread(pid_t pid) {
    for (const auto& [tid, s] : bench::thread_samples(pid))
        if (bench::kind_of(s.name) == bench::ThreadKind::engine_callback) return true;
    return false;
}

Row measure(const std::string& name, const std::vector<std::string>& play_options, const Options& o) {
    Row row;
    row.name = name;
    // Declared before the processes, so it is destroyed after them: the relay's socket lives in
    // this directory.
    test_support::TempDir dir;
    const std::string socket = dir.file("relay.sock");
    test_support::Process relay, play;
    // No output directory: the engine's WAV writer is the host's own, not
    // the device's, and would wake on its own clock.
    if (!relay.start({VELMORA_RELAY_BIN, "--socket", socket}, {{"AAUDIO_HOST_OUTPUT_DIR", ""}}, dir.path())) {
        row.error = "cannot start the relay";
        return row;
    }
    struct stat st;
    // The player is started only once the socket path exists, as it has nothing to connect to
    // before that.
    if (!test_support::wait_until([&] { return ::stat(socket.c_str(), &st) == 0; }, 10s)) {
        row.error = "the relay made no socket: " + relay.stderr_text();
        return row;
    }
    const double warm_s = 1.5;
    // The tone has to outlast the warm-up, the window and the status sampling. With the default 10
    // s it lasts 14.5 s: 1.5 s of warm-up, 10 s measured, about 1 s for ten status samples, and
    // the rest as margin for start-up.
    std::vector<std::string> argv = {VELMORA_PLAY_BIN, "--socket", socket, "--quiet", "--tone", "--seconds",
                                     std::to_string(o.seconds + warm_s + 3)};
    argv.insert(argv.end(), play_options.begin(), play_options.end());
    if (!play.start(argv, {}, dir.path())) {
        row.error = "cannot start velmora-play";
        return row;
    }
    if (!test_support::wait_until([&] { return has_callback_thread(relay.pid()); }, 20s)) {
        row.error = "no output stream: " + relay.stderr_text() + play.stderr_text();
        return row;
    }
    // The start (handshake, the ring's first fill, the first growths) is not
    // what a long play costs.
    std::this_thread::sleep_for(std::chrono::duration<double>(warm_s));

    const auto relay_before = bench::thread_samples(relay.pid());
    const auto play_before = bench::thread_samples(play.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    const auto relay_after = bench::thread_samples(relay.pid());
    const auto play_after = bench::thread_samples(play.pid());
    // The elapsed time is measured rather than taken from `o.seconds`, because a sleep may overrun
    // and the thread scans take time too.
    row.audio_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    for (const auto& d : bench::thread_deltas(relay_before, relay_after)) {
        // Any relay thread that is not a callback thread counts as the relay's own.
        if (bench::kind_of(d.name) == bench::ThreadKind::engine_callback) row.engine = add(row.engine, d);
        else row.relay = add(row.relay, d);
    }
    for (const auto& d : bench::thread_deltas(play_before, play_after)) row.client = add(row.client, d);

    // After the window: what the relay says of the stream and its latency.
    for (int i = 0; i < 10; ++i) {
        // The latency gathers up to ten samples, while the other fields keep the last reading. The
        // underrun and xrun counts are taken as the relay reports them, with no reading from the
        // start of the window subtracted, unlike CPU and wake-ups.
        if (auto c = serving_client(socket + ".status")) {
            row.perf = (*c)["perf"].value("granted", 0);
            row.burst = c->value("burst", 0);
            row.buffer = (*c)["buffer"].value("now", 0);
            row.underruns = c->value("underruns", 0LL);
            row.xruns = c->value("xruns", 0LL);
            row.latency_ms.push_back(c->value("latency_ms", 0.0));
        }
        std::this_thread::sleep_for(100ms);
    }
    if (row.latency_ms.empty()) row.error = "the status socket showed no serving client";
    // The player is stopped first, while the relay is still there to talk to. Each gets 10 s to
    // end after SIGTERM before SIGKILL.
    play.signal(SIGTERM);
    if (!play.wait(10s)) play.signal(SIGKILL), play.wait(5s);
    relay.signal(SIGTERM);
    if (!relay.wait(10s)) relay.signal(SIGKILL), relay.wait(5s);
    return row;
}

// The guard covers a row that failed before its window, where `audio_s` is still 0. Otherwise 1500
// wake-ups over 10 s give 150.
double per_s(double v, const Row& r) { return r.audio_s > 0 ? v / r.audio_s : 0; }

// The numbers are AAudio's performance mode constants. The 0 that `measure` stores when no granted
// mode is reported prints as "?".
const char* mode_name(int perf) {
    switch (perf) {
    case 10: return "none";
    case 11: return "power";
    case 12: return "low";
    default: return "?";
    }
}

void print_row(const Row& r) {
    if (!r.error.empty()) {
        std::printf("%-14s error: %s\n", r.name.c_str(), r.error.c_str());
        return;
    }
    // Sorted as a copy, so that the middle and last elements give the median and maximum; with ten
    // samples the median is the sixth smallest.
    std::vector<double> lat = r.latency_ms;
    std::sort(lat.begin(), lat.end());
    const double total_wake = per_s(double(r.relay.wakeups + r.engine.wakeups + r.client.wakeups), r);
    const double total_cpu = per_s(r.relay.cpu_ms + r.engine.cpu_ms + r.client.cpu_ms, r);
    std::printf("%-14s %-5s %5d %6d %7.1f %7.1f %7.1f %7.1f   %6.2f %6.2f %6.2f %6.2f   %6.1f %6.1f %5lld %5lld\n",
                r.name.c_str(), mode_name(r.perf), r.burst, r.buffer, per_s(double(r.relay.wakeups), r),
                per_s(double(r.engine.wakeups), r), per_s(double(r.client.wakeups), r), total_wake,
                per_s(r.relay.cpu_ms, r), per_s(r.engine.cpu_ms, r), per_s(r.client.cpu_ms, r), total_cpu,
                lat[lat.size() / 2], lat.back(), r.underruns, r.xruns);
}

double total_wakeups(const Row& r) { return per_s(double(r.relay.wakeups + r.engine.wakeups + r.client.wakeups), r); }
double total_cpu(const Row& r) { return per_s(r.relay.cpu_ms + r.engine.cpu_ms + r.client.cpu_ms, r); }

int usage() {
    std::fprintf(stderr, "usage: power_bench [--seconds N] [--wish-ms M] [--runs R]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Every option takes a value, so a last argument with nothing after it is a usage error
        // whatever it is.
        if (i + 1 >= argc) return usage();
        if (a == "--seconds") o.seconds = std::atof(argv[++i]);
        else if (a == "--wish-ms") o.wish_ms = std::atoi(argv[++i]);
        else if (a == "--runs") o.runs = std::atoi(argv[++i]);
        else return usage();
    }
    // `atof` and `atoi` give 0 for text that is no number, so `--seconds abc` is turned away here
    // as well.
    if (o.seconds <= 0 || o.wish_ms <= 0 || o.runs < 1) return usage();
    const std::string power_name = "wish-" + std::to_string(o.wish_ms) + "ms";
    std::printf("velmora-play tone through velmora-relay, %.0f s measured per run after 1.5 s, %d run(s) each\n",
                o.seconds, o.runs);
    std::printf("per second of audio; wake-ups = voluntary + nonvoluntary context switches; latency = the relay's\n"
                "ring fill + device buffer (status socket), after the window\n\n");
    std::printf("%-14s %-5s %5s %6s %7s %7s %7s %7s   %6s %6s %6s %6s   %6s %6s %5s %5s\n", "row", "mode", "burst",
                "buffer", "wk:rly", "wk:eng", "wk:cli", "wk:all", "ms:rly", "ms:eng", "ms:cli", "ms:all", "lat50",
                "latmx", "under", "xrun");
    bool failed = false;
    std::vector<Row> low, power;
    // The two modes alternate, so a slow change in the machine's load falls on both.
    for (int run = 0; run < o.runs; ++run) {
        low.push_back(measure("low-latency", {}, o));
        print_row(low.back());
        power.push_back(measure(power_name, {"--ms", std::to_string(o.wish_ms)}, o));
        print_row(power.back());
        failed = failed || !low.back().error.empty() || !power.back().error.empty();
    }
    // No summary unless every run succeeded: a failed row may have no latency samples, and the
    // maximum below dereferences one.
    if (failed) return 1;
    // Medians over the runs.
    auto median = [](std::vector<double> v) {
        // `v` is a copy and never empty, since `runs` is at least 1. For an even count this picks
        // the upper of the two middle values: index 1 of 2.
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> wl, wp, cl, cp, lat_max;
    for (const Row& r : low) wl.push_back(total_wakeups(r)), cl.push_back(total_cpu(r));
    for (const Row& r : power) {
        wp.push_back(total_wakeups(r)), cp.push_back(total_cpu(r));
        lat_max.push_back(*std::max_element(r.latency_ms.begin(), r.latency_ms.end()));
    }
    // Ratios below 1 mean the deep buffer costs less: 30 wake-ups per second against 300 print as
    // 0.100. The latency is the largest sample of all runs, not a median.
    std::printf("\n%s / low-latency (medians of %d run(s)): wake-ups %.3f, CPU %.3f; its latency at most %.1f ms of "
                "the %d ms it asked for\n",
                power_name.c_str(), o.runs, median(wp) / median(wl), median(cp) / median(cl),
                *std::max_element(lat_max.begin(), lat_max.end()), o.wish_ms);
    return 0;
}
