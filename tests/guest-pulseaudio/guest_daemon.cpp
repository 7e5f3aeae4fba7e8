// SPDX-License-Identifier: MIT
#include "guest_daemon.h"

#include <dirent.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <regex>
#include <sstream>

namespace guest_pa {

// A relay from an earlier call moves to old_relays_ instead of being destroyed, so relay() and
// whatever reads its output_dir() refer to the newest one only.
bool GuestDaemon::start_relay(std::string* why) {
    if (relay_) old_relays_.push_back(std::move(relay_));
    relay_process::RelayOptions o;
    // The second --socket wins: the shared path, not the harness's own.
    o.extra_args = {"--socket", socket_};
    // The tone's frequency has to agree with kCaptureHz, which the recording test measures
    // against.
    o.env = {{"AAUDIO_HOST_PRESENTATION_LOG", "1"}, {"AAUDIO_HOST_CAPTURE", "tone:1125"}};
    relay_ = std::make_unique<relay_process::Relay>(o);
    if (!relay_->started()) {
        if (why) *why = relay_->log();
        return false;
    }
    return true;
}

// relay_ keeps pointing at the killed relay until start_relay() replaces it, so relay() stays
// usable in between.
void GuestDaemon::kill_relay() { relay_->stop(SIGKILL); }

bool GuestDaemon::stop_after_last_frame(int64_t frames, std::string* why) {
    const bool arrived = test_support::wait_until(
        [&] { return last_counting_frame(relay_->output_dir()) >= frames - 1; }, std::chrono::seconds(30),
        std::chrono::milliseconds(100));
    // Both stops run even when the wait timed out, and the daemon goes first so that its sink is
    // not left playing to a relay that has gone.
    const bool stopped = daemon_->stop();
    relay_->stop();
    if (!arrived) *why = "the last counting frame never reached the relay's output";
    else if (!stopped) *why = "the daemon did not stop: " + daemon_->log();
    return arrived && stopped;
}

// high_priority_ is read here, so set_high_priority() has to come before this call.
bool GuestDaemon::start_daemon(std::string* why, const std::vector<std::string>& extra) {
    test_support::PulseDaemonConfig c;
    c.loads = {"module-velmora-sink socket=" + socket_ + " sink_name=" + kSink,
               "module-velmora-source socket=" + socket_ + " source_name=" + kSource};
    for (const auto& l : extra) c.loads.push_back(l);
    c.log_level = "info";
    c.log_meta = false;
    c.module_dir = GUEST_MODULE_DIR;
    c.host_engine = false;
    c.high_priority = high_priority_;
    daemon_ = std::make_unique<test_support::PulseDaemon>(c);
    return daemon_->start(why);
}

bool write_counting_wav(const std::string& path, int64_t frames) {
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!f) return false;
    std::vector<float> s(static_cast<size_t>(frames) * 2);
    for (int64_t k = 0; k < frames; ++k) counting_samples(k, &s[2 * k], &s[2 * k + 1]);
    bool ok = sf_writef_float(f, s.data(), frames) == frames;
    // sf_close() stands first in the condition so that the file is closed after a short write too.
    return sf_close(f) == 0 && ok;
}

// Adding 1 keeps both samples above zero, so silence never looks like a frame. Frame 40000 becomes
// 7233/65536 on the left and 2/256 on the right. The right channel reaches full scale in block
// 255, which limits a file to 256 * 32768 frames.
void counting_samples(int64_t k, float* left, float* right) {
    *left = static_cast<float>(k % 32768 + 1) / 65536.0f;
    *right = static_cast<float>(k / 32768 + 1) / 256.0f;
}

// Undoes counting_samples(): 7233/65536 and 2/256 give 7232 and 1, hence 1 * 32768 + 7232 = 40000.
// Silence gives -1 on both sides and is refused, as is a sample changed so that it no longer falls
// on a whole step.
int64_t counting_frame(float left, float right) {
    const double l = static_cast<double>(left) * 65536.0 - 1.0, r = static_cast<double>(right) * 256.0 - 1.0;
    if (l < 0 || r < 0 || l != std::floor(l) || r != std::floor(r) || l >= 32768) return -1;
    return static_cast<int64_t>(r) * 32768 + static_cast<int64_t>(l);
}

bool CountedOutput::counted() const {
    return std::any_of(frames.begin(), frames.end(), [](int64_t k) { return k >= 0; });
}

std::vector<CountedOutput> counted_outputs(const std::string& dir) {
    std::vector<CountedOutput> outs;
    for (const std::string& wav : output_wavs(dir)) {
        std::vector<float> s;
        int ch = 0, rate = 0;
        if (!test_support::read_wav(wav, &s, &ch, &rate) || ch != 2) continue;
        CountedOutput o{wav, std::vector<int64_t>(s.size() / 2)};
        for (size_t i = 0; i < o.frames.size(); ++i) o.frames[i] = counting_frame(s[2 * i], s[2 * i + 1]);
        outs.push_back(std::move(o));
    }
    return outs;
}

// Each output is checked on its own from frame 0, so a play split over two streams counts as a
// fault.
CountingPlay counting_play(const std::string& dir, int64_t frames) {
    CountingPlay play;
    for (const CountedOutput& o : counted_outputs(dir)) {
        int64_t next = 0;
        size_t other = 0;
        for (int64_t k : o.frames) {
            if (k < 0) {
                // Held back until another counting frame follows, so silence before the first and
                // after the last is no gap: -1, 0, 1, -1, 2, -1 gives one.
                if (next > 0) ++other;
                continue;
            }
            if (k != next && play.fault.empty())
                play.fault = o.wav + ": frame " + std::to_string(k) + " where " + std::to_string(next) + " was due";
            // Resumes from the frame found, so one lost frame is not reported again at each later
            // one; fault keeps the first.
            next = k + 1;
            play.gaps += other;
            other = 0;
        }
        if (next == 0) continue;
        play.found = true;
        if (next != frames && play.fault.empty())
            play.fault = o.wav + ": ends at frame " + std::to_string(next) + " of " + std::to_string(frames);
    }
    return play;
}

// Takes the maximum without checking for holes, and reads every output again on each call.
int64_t last_counting_frame(const std::string& dir) {
    int64_t last = -1;
    for (const CountedOutput& o : counted_outputs(dir))
        for (int64_t k : o.frames) last = std::max(last, k);
    return last;
}

std::vector<std::string> output_wavs(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n.rfind("output-", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".wav") out.push_back(dir + "/" + n);
        }
        closedir(d);
    }
    // readdir() gives no fixed order. Sorting is by text, so output-10.wav comes before
    // output-2.wav.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<PresentedBurst> presentation_rows(const std::string& csv) {
    std::vector<PresentedBurst> rows;
    std::ifstream in(csv);
    std::string line;
    while (std::getline(in, line)) {
        std::replace(line.begin(), line.end(), ',', ' ');
        std::istringstream ls(line);
        PresentedBurst b;
        int64_t callback_ns = 0;
        // A line that does not start with four numbers, such as a heading, is dropped.
        if (ls >> b.frame >> b.frames >> callback_ns >> b.presented_ns) rows.push_back(b);
    }
    return rows;
}

// Interpolates inside a burst at 48 kHz: 48 frames past its start adds 1,000,000 ns.
int64_t presented_at(const std::vector<PresentedBurst>& rows, int64_t index) {
    for (const PresentedBurst& b : rows)
        if (index >= b.frame && index < b.frame + b.frames) return b.presented_ns + (index - b.frame) * 1'000'000'000 / 48000;
    return -1;
}

off_t file_size(const std::string& path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

std::vector<PactlLatency> pactl_sink_latencies(test_support::PulseDaemon& d) {
    std::vector<PactlLatency> out;
    auto r = d.pactl({"list", "sinks"}, 10s);
    static const std::regex re(R"(Latency: (\d+) usec, configured (\d+) usec)");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), re), end; it != end; ++it)
        out.push_back({std::stod((*it)[1]) / 1000.0, std::stod((*it)[2]) / 1000.0});
    return out;
}

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Looks at channel 0 of the interleaved samples. A cycle has two crossings, so 5 crossings spread
// over 96 frames at 48000 Hz are 2 cycles, or 1000 Hz.
double zero_cross_hz(const std::vector<float>& s, int channels, size_t first, size_t last, int rate) {
    size_t crossings = 0, first_cross = 0, last_cross = 0;
    for (size_t i = first + 1; i < last; ++i) {
        if ((s[(i - 1) * channels] < 0) != (s[i * channels] < 0)) {
            if (!crossings) first_cross = i;
            last_cross = i;
            ++crossings;
        }
    }
    // Fewer than three crossings do not span a full cycle, and with none or one the divisor below
    // would be zero.
    if (crossings < 3) return 0;
    return (crossings - 1) / 2.0 * rate / static_cast<double>(last_cross - first_cross);
}

}  // namespace guest_pa
