// SPDX-License-Identifier: MIT
// A guest PulseAudio on the relay two ways, one run, the same host engine:
// module-alsa-sink on the ALSA plugin (device=velmora) against
// module-velmora-sink. Unmodified paplay and pacat play an impulse train;
// a preloaded shim notes when each of their pa_stream_write() calls was
// made, the engine's presentation log says when each impulse played.
// Per row: write -> presentation latency (median, 95th percentile), the
// relay's ring underruns, the daemon's CPU per audio second and its
// wake-ups (context switches of all its threads) per second. With
// --restart: the relay is killed and started again while paplay plays a
// counting file; the audio lost and whether paplay noticed.
//
//   guest_pa_compare_bench [--seconds N] [--restart] [--only PATH-OR-CLIENT]...
//
// --only keeps the rows whose path (alsa-plugin, velmora-sink) or client
// (paplay, pacat-5ms, ...) is named; given twice, a path and a client.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "alsa_env.h"
#include "guest_daemon.h"
#include "impulse_train.h"
#include "output_reader.h"
#include "proc_cpu.h"
#include "pulse_daemon.h"
#include "relay_harness.h"
#include "wait_until.h"
#include "write_clock_log.h"

using namespace std::chrono_literals;

namespace {

struct Client {
    const char* name;
    int latency_msec;  // 0: paplay without attributes
};
const Client kClients[] = {{"paplay", 0}, {"pacat-5ms", 5}, {"pacat-10ms", 10}, {"pacat-20ms", 20}};
const char* const kPaths[] = {"alsa-plugin", "velmora-sink"};

// The relay's socket lives in a directory of the run's own, so that a relay
// started again listens where the daemon's sink looks.
struct Setup {
    Setup(const std::string& path, const std::string& socket) : path_(path), socket_(socket) {}
    bool start_relay() {
        if (relay) old.push_back(std::move(relay));
        relay_process::RelayOptions o;
        o.extra_args = {"--socket", socket_};
        o.env = {{"AAUDIO_HOST_PRESENTATION_LOG", "1"}};
        relay = std::make_unique<relay_process::Relay>(o);
        return relay->started();
    }
    bool start_daemon(std::string* why) {
        test_support::PulseDaemonConfig c;
        c.log_level = "info";
        c.log_meta = false;
        c.host_engine = false;
        c.sample_format = "float32le";
        if (path_ == "alsa-plugin") {
            alsa = std::make_unique<alsa_test::AlsaEnv>(socket_);
            c.loads = {"module-alsa-sink device=velmora sink_name=guest_out"};
            c.env = alsa->env();
        } else {
            c.loads = {"module-velmora-sink socket=" + socket_ + " sink_name=guest_out"};
            c.module_dir = GUEST_MODULE_DIR;
        }
        daemon = std::make_unique<test_support::PulseDaemon>(c);
        return daemon->start(why);
    }
    std::vector<std::string> all_output_dirs() const {
        std::vector<std::string> d;
        for (auto& r : old) d.push_back(r->output_dir());
        if (relay) d.push_back(relay->output_dir());
        return d;
    }
    std::string path_, socket_;
    std::vector<std::unique_ptr<relay_process::Relay>> old;
    std::unique_ptr<relay_process::Relay> relay;
    std::unique_ptr<alsa_test::AlsaEnv> alsa;
    std::unique_ptr<test_support::PulseDaemon> daemon;  // last: stops first
};

std::vector<std::string> client_argv(const Client& c, const std::string& wav) {
    if (c.latency_msec == 0) return {PAPLAY_BIN, "--device=guest_out", wav};
    return {PACAT_BIN, "--playback", "--device=guest_out", "--latency-msec=" + std::to_string(c.latency_msec),
            "--file-format=wav", wav};
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

long underruns_in(const std::string& relay_log) {
    static const std::regex re(R"(gone \([^)]*\): cb=\d+ ring underruns=(\d+))");
    long total = 0;
    for (std::sregex_iterator it(relay_log.begin(), relay_log.end(), re), end; it != end; ++it)
        total += std::stol((*it)[1]);
    return total;
}

bool run_row(const char* path, const Client& client, int seconds) {
    test_support::TempDir dir;
    Setup s(path, dir.file("velmora-relay"));
    std::string why;
    if (!s.start_relay() || !s.start_daemon(&why)) {
        std::fprintf(stderr, "%s %s: cannot start: %s\n", path, client.name, why.c_str());
        return false;
    }
    latency::ImpulseTrain train(latency::kRate / 2, int64_t(seconds) * latency::kRate);
    std::vector<float> samples(size_t(train.total_frames()) * 2);
    train.render(0, int32_t(train.total_frames()), samples.data());
    const std::string wav = dir.file("impulses.wav");
    if (!alsa_test::write_wav(wav, samples, latency::kRate, false)) return false;

    const std::string log = dir.file("writes.log");
    test_support::Process player;
    const double cpu0 = latency::process_cpu_seconds(s.daemon->pid());
    const long sw0 = latency::process_context_switches(s.daemon->pid());
    const int64_t t0 = guest_pa::monotonic_ns();
    if (!s.daemon->start_client(&player, client_argv(client, wav),
                                {{"LD_PRELOAD", WRITE_CLOCK_SHIM}, {"VELMORA_WRITE_LOG", log}}))
        return false;
    std::optional<int> code = player.wait(std::chrono::seconds(3 * seconds + 60));
    const double wall = double(guest_pa::monotonic_ns() - t0) / 1e9;
    const double cpu = latency::process_cpu_seconds(s.daemon->pid()) - cpu0;
    const long sw = latency::process_context_switches(s.daemon->pid()) - sw0;
    // The last impulse is in the output once the engine's file caught up.
    const int last = int(train.impulse_frames().size()) - 1;
    std::map<int, int64_t> presented;
    test_support::wait_until(
        [&] {
            for (const std::string& w : guest_pa::output_wavs(s.relay->output_dir())) {
                std::string ignored;
                auto p = latency::presented_impulses(w, w.substr(0, w.size() - 4) + ".presentation.csv", &ignored);
                if (p.size() > presented.size()) presented = p;
            }
            return presented.count(last) > 0;
        },
        10s, 100ms);
    s.daemon->stop();
    test_support::wait_until([&] { return s.relay->log().find("] gone (") != std::string::npos; }, 20s);
    const long underruns = underruns_in(s.relay->log());

    const std::vector<bench::WriteRecord> writes = bench::read_write_log(log);
    std::vector<double> lat;
    for (auto [k, ns] : presented) {
        const int64_t w = bench::write_time_of(writes, uint64_t(train.impulse_frames()[size_t(k)]) * 8);
        if (w > 0) lat.push_back(double(ns - w) / 1e6);
    }
    std::printf("%-13s %-11s %6.1f %6.1f %6.1f %5zu/%-5zu %5ld %8.2f %8.0f %s\n", path, client.name,
                quantile(lat, 0.5), quantile(lat, 0.95), quantile(lat, 1.0), lat.size(), train.impulse_frames().size(),
                underruns, cpu / double(seconds) * 1000.0, double(sw) / wall,
                code && *code == 0 ? "" : "(client failed)");
    std::fflush(stdout);
    return true;
}

// paplay plays 12 s of counting frames; 3 s in, the relay is killed and
// started again at once on the same socket.
void run_restart(const char* path) {
    test_support::TempDir dir;
    Setup s(path, dir.file("velmora-relay"));
    std::string why;
    if (!s.start_relay() || !s.start_daemon(&why)) {
        std::fprintf(stderr, "%s restart: cannot start: %s\n", path, why.c_str());
        return;
    }
    constexpr int64_t kFrames = 12 * 48000;
    const std::string wav = dir.file("count.wav");
    if (!guest_pa::write_counting_wav(wav, kFrames)) return;
    test_support::Process player;
    if (!s.daemon->start_client(&player, {PAPLAY_BIN, "--device=guest_out", wav})) return;
    test_support::wait_until([&] { return guest_pa::last_counting_frame(s.relay->output_dir()) > 3 * 48000; }, 60s,
                             50ms);
    s.relay->stop(SIGKILL);
    s.start_relay();
    std::optional<int> code = player.wait(120s);
    const std::string err = player.stderr_text();
    // Every counting frame any relay's file holds: the killed one's file
    // lacks what it played after its last update (up to 0.3 s), counted as
    // lost here too.
    std::set<int64_t> seen;
    test_support::wait_until(
        [&] { return guest_pa::last_counting_frame(s.relay->output_dir()) >= kFrames - 1; }, 10s, 100ms);
    for (const std::string& d : s.all_output_dirs())
        for (const guest_pa::CountedOutput& o : guest_pa::counted_outputs(d))
            for (int64_t k : o.frames)
                if (k >= 0) seen.insert(k);
    const double lost = double(kFrames - int64_t(seen.size())) / 48000.0;
    const bool noticed = !code || *code != 0 || !err.empty();
    std::printf("%-13s restart: %.2f s of 12 s lost, client %s%s%s\n", path, lost,
                noticed ? "noticed" : "did not notice", err.empty() ? "" : ": ",
                err.substr(0, err.find('\n')).c_str());
    std::fflush(stdout);
}

// A row runs unless --only named other paths (or other clients).
bool chosen(const std::set<std::string>& only, const char* const* names, size_t n, const char* name) {
    bool any = false;
    for (size_t i = 0; i < n; ++i) any = any || only.count(names[i]);
    return !any || only.count(name);
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    bool restart = false;
    std::set<std::string> only;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--restart")) restart = true;
        else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only.insert(argv[++i]);
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--restart] [--only PATH-OR-CLIENT]...\n", argv[0]);
            return 2;
        }
    }
    std::vector<const char*> client_names;
    for (const Client& c : kClients) client_names.push_back(c.name);
    std::printf("%d s of audio per row; latency = write (pa_stream_write) -> presentation, ms\n", seconds);
    std::printf("%-13s %-11s %6s %6s %6s %11s %5s %8s %8s\n", "path", "client", "median", "p95", "max", "impulses",
                "undr", "cpu ms/s", "wakeup/s");
    for (const char* path : kPaths) {
        if (!chosen(only, kPaths, std::size(kPaths), path)) continue;
        for (const Client& c : kClients)
            if (chosen(only, client_names.data(), client_names.size(), c.name)) run_row(path, c, seconds);
    }
    if (restart)
        for (const char* path : kPaths)
            if (chosen(only, kPaths, std::size(kPaths), path)) run_restart(path);
    return 0;
}
