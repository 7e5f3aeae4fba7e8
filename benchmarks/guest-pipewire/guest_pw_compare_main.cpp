// SPDX-License-Identifier: MIT
// A guest PipeWire on the relay two ways, the same host engine, unmodified
// pw-cat: an ALSA sink node on the plugin (api.alsa.path = velmora_raw)
// against libpipewire-module-velmora's sink node, at forced quanta.
//
// pw-cat plays a counting file (every frame says which one it is) with an
// impulse every ~100 ms laid over it; a preloaded shim notes when each of
// its pw_stream_queue_buffer() calls was made, the engine's presentation
// log says when each impulse played. Per row:
//   glitches  places after the file's first second where the engine's
//             output is not the next frame (silence: a ring underrun, or
//             a cycle the client missed; a lost or repeated span), and
//             the frames they lost
//   undr      the relay's ring underruns from its first heartbeat (4 s
//             in) to its last (up to 4 s before the end)
//   xruns     the relay's device xruns (its log)
//   latency   write (queue) -> presentation, median, 95th percentile, max
//   cpu       the PipeWire daemon's CPU (all its threads) per audio second
//   wakeups   its context switches (all threads) per second
//
//   guest_pw_compare_bench [--seconds N] [--quanta 128,256,...] [--paths module,alsa-node] [--client-rt]
//
// --client-rt runs pw-cat at SCHED_FIFO 20 (chrt), so that a cycle it
// misses under load does not hide what the sink itself does.
#include <signal.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "external_tools.h"
#include "guest_pipewire.h"
#include "impulse_train.h"
#include "output_reader.h"
#include "proc_cpu.h"
#include "wait_until.h"
#include "write_clock_log.h"

using namespace std::chrono_literals;

namespace {

constexpr int kRate = 48000;
constexpr int64_t kSpan = 16000;  // the counting pattern's low part

// The counting pattern (tests/guest-pipewire/counting_pattern.h) as float
// frames, the impulse train over it.
bool write_file(const std::string& path, const latency::ImpulseTrain& train) {
    const int64_t n = train.total_frames();
    std::vector<float> s(size_t(n) * 2);
    for (int64_t i = 0; i < n; ++i) {
        s[size_t(2 * i)] = float(1 + i % kSpan) / 32768.0f;
        s[size_t(2 * i + 1)] = float(1 + i / kSpan) / 32768.0f;
    }
    std::vector<float> imp(2);
    for (int64_t f : train.impulse_frames()) {
        train.render(f, 1, imp.data());
        s[size_t(2 * f)] = imp[0];
        s[size_t(2 * f + 1)] = imp[1];
    }
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (f == nullptr) return false;
    const bool ok = sf_writef_float(f, s.data(), n) == n;
    return sf_close(f) == 0 && ok;
}

struct Continuity {
    long glitches = 0, lost = 0;
    int64_t last = -1;
    std::vector<double> at_s;  // where each glitch is in the engine's output, s
};

// Glitches of the engine's output against the pattern, counted from frame
// `from` of the file on; impulse frames stand in for the frame they replace.
Continuity check_output(const std::vector<float>& s, int64_t from) {
    Continuity c;
    bool in_gap = false;
    for (size_t i = 0; i < s.size() / 2; ++i) {
        const float l = s[2 * i], r = s[2 * i + 1];
        if (l >= 0.5f) {  // an impulse
            if (c.last >= 0) ++c.last;
            continue;
        }
        const long li = std::lround(l * 32768.0), ri = std::lround(r * 32768.0);
        if (li < 1 || li > kSpan || ri < 1 || std::fabs(l * 32768.0 - li) > 1e-3) {
            in_gap = c.last >= 0;
            continue;
        }
        const int64_t n = (ri - 1) * kSpan + (li - 1);
        if (c.last >= 0 && n > from && (n != c.last + 1 || in_gap)) {
            ++c.glitches;
            c.lost += std::abs(n - c.last - 1);
            c.at_s.push_back(double(i) / kRate);
        }
        in_gap = false;
        c.last = n;
    }
    return c;
}

double quantile(std::vector<double> v, double q) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
}

// The relay's ring underruns between its first heartbeat (1000 callbacks,
// 4 s in) and its last: the start and the end of a connection, which
// count one each, left out.
long relay_underruns(const std::string& log) {
    static const std::regex re(R"( hb: [^\n]* under=(\d+))");
    long first = -1, last = -1;
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it) {
        last = std::stol((*it)[1]);
        if (first < 0) first = last;
    }
    return first < 0 ? -1 : last - first;
}

long relay_xruns(const std::string& log) {
    static const std::regex re(R"(xruns[= ](\d+))");
    long most = 0;
    for (std::sregex_iterator it(log.begin(), log.end(), re), end; it != end; ++it)
        most = std::max(most, std::stol((*it)[1]));
    return most;
}

// The ALSA sink node of PipeWire's own on the plugin, at PipeWire's
// defaults for it, instead of the module's nodes.
void use_alsa_node(guest_pipewire::GuestPipeWire& pw) {
    pw.write_conf("50-velmora.conf", "# the ALSA node instead of the module\n");
    pw.write_conf("60-alsa-node.conf",
                  "context.spa-libs = { api.alsa.* = alsa/libspa-alsa }\n"
                  "context.objects = [ { factory = adapter args = { factory.name = api.alsa.pcm.sink "
                  "node.name = alsa_velmora node.description = \"Velmora (ALSA)\" media.class = Audio/Sink "
                  "api.alsa.path = velmora_raw audio.rate = 48000 audio.channels = 2 audio.position = [ FL FR ] "
                  "priority.driver = 2000 priority.session = 2000 } } ]\n");
    std::ofstream rc(pw.file(".asoundrc"));
    rc << "pcm_type.velmora { lib \"" << VELMORA_ALSA_PLUGIN << "\" }\n<" << VELMORA_ALSA_CONF << ">\n";
}

void run_row(const std::string& path, int quantum, int seconds, bool client_rt) {
    guest_pipewire::GuestPipeWire pw;
    const bool alsa = path == "alsa-node";
    if (alsa) use_alsa_node(pw);
    auto relay = pw.start_relay(true);
    std::string why = relay->started() ? pw.start(alsa ? "alsa_velmora" : "velmora") : "relay did not start";
    if (!why.empty() || !pw.force_quantum(quantum)) {
        std::fprintf(stderr, "%s %d: cannot start: %s\n", path.c_str(), quantum, why.substr(0, 2000).c_str());
        return;
    }
    latency::ImpulseTrain train(kRate / 2, int64_t(seconds) * kRate);
    const std::string wav = pw.file("impulses.wav"), log = pw.file("writes.log");
    if (!write_file(wav, train)) return;

    test_support::Process player;
    auto env = pw.env();
    env["LD_PRELOAD"] = QUEUE_CLOCK_SHIM;
    env["VELMORA_WRITE_LOG"] = log;
    const double cpu0 = latency::process_cpu_seconds(pw.daemon_pid());
    const long sw0 = latency::process_context_switches(pw.daemon_pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::string> argv = {relay_process::find_program("pw-cat"), "--playback", wav};
    // pw-cat fills its buffers on its main loop: at normal priority beside
    // a load it misses a cycle now and then, which the graph plays as
    // silence whatever the sink does.
    if (client_rt) argv.insert(argv.begin(), {relay_process::find_program("chrt"), "-f", "20"});
    if (!player.start(argv, env, pw.file(""))) return;
    std::optional<int> code = player.wait(std::chrono::seconds(3 * seconds + 60));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = latency::process_cpu_seconds(pw.daemon_pid()) - cpu0;
    const long sw = latency::process_context_switches(pw.daemon_pid()) - sw0;
    // What the engine played once the device caught up with the file's end.
    test_support::wait_until(
        [&] {
            for (const std::string& w : guest_pipewire::output_wavs(relay->out_dir())) {
                std::string ignored;
                auto p = latency::presented_impulses(w, w.substr(0, w.size() - 4) + ".presentation.csv", &ignored);
                if (p.count(int(train.impulse_frames().size()) - 1)) return true;
            }
            return false;
        },
        10s, 100ms);
    relay->process().signal(SIGTERM);
    relay->process().wait(20s);

    std::vector<float> out;
    std::map<int, int64_t> presented;
    for (const std::string& w : guest_pipewire::output_wavs(relay->out_dir())) {
        std::vector<float> s;
        int ch = 0, rate = 0;
        if (test_support::read_wav(w, &s, &ch, &rate) && ch == 2) out.insert(out.end(), s.begin(), s.end());
        std::string ignored;
        for (auto [k, ns] : latency::presented_impulses(w, w.substr(0, w.size() - 4) + ".presentation.csv", &ignored))
            presented[k] = ns;
    }
    const Continuity c = check_output(out, kRate);
    const std::vector<bench::WriteRecord> writes = bench::read_write_log(log);
    std::vector<double> lat;
    for (auto [k, ns] : presented) {
        const int64_t w = bench::write_time_of(writes, uint64_t(train.impulse_frames()[size_t(k)]) * 8);
        if (w > 0) lat.push_back(double(ns - w) / 1e6);
    }
    const bool whole = c.last >= train.total_frames() - 2 * quantum - 64;
    std::printf("%-10s %5d %6.1f %6.1f %6.1f %5zu/%-5zu %5ld %7ld %5ld %5ld %8.2f %8.0f %s%s\n", path.c_str(),
                quantum, quantile(lat, 0.5), quantile(lat, 0.95), quantile(lat, 1.0), lat.size(),
                train.impulse_frames().size(), c.glitches, c.lost, relay_underruns(relay->log()),
                relay_xruns(relay->log()), cpu / double(seconds) * 1000.0, double(sw) / wall,
                code && *code == 0 ? "" : "(pw-cat failed) ", whole ? "" : "(end missing)");
    if (!c.at_s.empty()) {
        std::printf("%-10s %5d glitches at (s of the engine's output):", path.c_str(), quantum);
        for (size_t i = 0; i < c.at_s.size() && i < 20; ++i) std::printf(" %.2f", c.at_s[i]);
        std::printf("%s\n", c.at_s.size() > 20 ? " ..." : "");
    }
    std::fflush(stdout);
}

std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) out.push_back(item);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int seconds = 20;
    std::string quanta = "128,256,512,1024", paths = "alsa-node,module";
    bool client_rt = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) seconds = std::max(2, std::atoi(argv[++i]));
        else if (!std::strcmp(argv[i], "--quanta") && i + 1 < argc) quanta = argv[++i];
        else if (!std::strcmp(argv[i], "--paths") && i + 1 < argc) paths = argv[++i];
        else if (!std::strcmp(argv[i], "--client-rt")) client_rt = true;
        else {
            std::fprintf(stderr, "usage: %s [--seconds N] [--quanta 128,256,...] [--paths alsa-node,module] [--client-rt]\n", argv[0]);
            return 2;
        }
    }
    std::printf("%d s of audio per row; latency = pw-cat's queue_buffer -> presentation, ms; glitches after the "
                "first second\n",
                seconds);
    std::printf("%-10s %5s %6s %6s %6s %11s %5s %7s %5s %5s %8s %8s\n", "path", "quant", "median", "p95", "max",
                "impulses", "glitch", "lost", "undr", "xrun", "cpu ms/s", "wakeup/s");
    for (const std::string& p : split(paths))
        for (const std::string& q : split(quanta)) run_row(p, std::atoi(q.c_str()), seconds, client_rt);
    return 0;
}
