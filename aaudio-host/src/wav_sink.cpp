// SPDX-License-Identifier: MIT
#include "wav_sink.h"

#include "resource_faults.h"
#include "sample_format.h"

#include <pthread.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace aaudio_host::detail {
namespace {

constexpr int kRingSeconds = 4;       // queue between callback and writer
// Each wake-up of the writer costs about as much as the write itself, so it
// wakes 20 times a second, not once per burst; the queue holds 4 s. close()
// wakes it at once.
constexpr auto kWriterPeriod = std::chrono::milliseconds(50);
// Rewriting the header after every write (every writer period) cost a
// stream more CPU than many a client's whole audio path; four updates a
// second keep the file valid and at most this far behind while the stream
// runs.
constexpr int64_t kHeaderPeriodNs = 250'000'000;

// Sinks not closed yet. A process that ends with a stream open (a daemon
// whose stop does not wait for its clients) would otherwise leave a header
// up to kHeaderPeriodNs behind the frames in the file. Never freed: the exit
// handler may run after other static objects are gone.
std::mutex& open_sinks_mu() {
    static std::mutex* mu = new std::mutex;
    return *mu;
}
std::vector<WavSink*>& open_sinks() {
    static std::vector<WavSink*>* sinks = new std::vector<WavSink*>;
    return *sinks;
}

int64_t monotonic_ns() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

std::unique_ptr<WavSink> WavSink::open(const std::string& dir, int stream_id,
                                       int32_t sample_rate, int32_t channels,
                                       bool presentation) {
    std::string path = dir + "/output-" + std::to_string(stream_id) + ".wav";
    auto f = std::make_unique<velmora::wav::FloatWavFile>();
    if (!f->open(path, sample_rate, channels)) {
        std::fprintf(stderr, "aaudio-host: stream %d: cannot write %s: %s\n", stream_id,
                     path.c_str(), std::strerror(errno));
        return nullptr;
    }
    // The header written here (no frames) is valid; the writer brings it up
    // to date every kHeaderPeriodNs, the close at the end.
    std::unique_ptr<WavSink> sink;
    try {
        std::unique_ptr<PresentationLog> log;
        if (presentation) log = PresentationLog::open(dir, stream_id);
        static std::once_flag at_exit;
        std::call_once(at_exit, [] { std::atexit(finish_open_sinks_at_exit); });
        // A constructor that throws has not taken the file: it is still ours to close.
        sink.reset(new WavSink(std::move(f), path, stream_id, sample_rate, channels, std::move(log)));
        std::lock_guard<std::mutex> lock(open_sinks_mu());
        open_sinks().push_back(sink.get());
    } catch (...) {
        sink.reset();  // joins its writer and closes the file
        f.reset();
        std::remove(path.c_str());
        if (presentation) std::remove(PresentationLog::path_for(dir, stream_id).c_str());
        std::fprintf(stderr, "aaudio-host: stream %d: out of memory or threads for %s; not opened\n",
                     stream_id, path.c_str());
        throw;
    }
    return sink;
}

void WavSink::finish_open_sinks_at_exit() {
    std::lock_guard<std::mutex> lock(open_sinks_mu());
    // A forked child that calls exit() holds copies of its parent's sinks
    // (the same files, the queue as it was at the fork): those are not its own.
    for (WavSink* s : open_sinks())
        if (s->owner_pid_ == getpid()) s->finish_at_exit();
}

void WavSink::finish_at_exit() {
    std::lock_guard<std::mutex> lock(file_mu_);
    write_out(tmp_.data(), tmp_.size(), true);
    // Callbacks may still run until the process is gone; what they push now
    // stays out of the file, so that the header written here stays true.
    finished_at_exit_ = true;
}

void WavSink::write_out(float* tmp, size_t tmp_samples, bool update_header) {
    if (finished_at_exit_) return;
    if (drain(tmp, tmp_samples) > 0) header_stale_ = true;
    if (update_header && header_stale_) {
        file_->update_header();
        header_stale_ = false;
    }
    if (presentation_) presentation_->drain();
}

WavSink::WavSink(std::unique_ptr<velmora::wav::FloatWavFile> file, std::string path, int stream_id, int32_t sample_rate,
                 int32_t channels, std::unique_ptr<PresentationLog> presentation)
    : file_(std::move(file)),
      path_(std::move(path)),
      stream_id_(stream_id),
      channels_(channels),
      ring_((fault_point(Fault::allocation),
             static_cast<size_t>(sample_rate) * channels * kRingSeconds)),
      tmp_(static_cast<size_t>(channels) * 4096),
      presentation_(std::move(presentation)) {
    fault_point(Fault::thread);
    writer_ = std::thread([this] { writer_main(); });
}

void WavSink::writer_main() noexcept {
    try {
        writer_loop();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "aaudio-host: stream %d: writer of %s stopped: %s\n", stream_id_,
                     path_.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "aaudio-host: stream %d: writer of %s stopped\n", stream_id_,
                     path_.c_str());
    }
}

WavSink::~WavSink() { close(); }

void WavSink::push(const void* data, aaudio_format_t format, int32_t frames) {
    size_t samples = static_cast<size_t>(frames) * channels_;
    if (ring_.free_space() < samples) {
        dropped_frames_.fetch_add(static_cast<uint64_t>(frames), std::memory_order_relaxed);
        return;
    }
    ring_.write(samples, [&](size_t k) { return sample_to_float(data, format, int64_t(k)); });
}

size_t WavSink::drain(float* tmp, size_t tmp_samples) {
    size_t total = 0;
    for (;;) {
        size_t n = ring_.read(tmp, tmp_samples);
        if (n == 0) break;
        // Pushes are whole frames and tmp_samples is a multiple of the
        // channel count, so n is too.
        total += n;
        if (unwritten_frames_ > 0) {
            // After a short write the file keeps what it had: a later write
            // that fits again would leave a hole of lost frames in it.
            unwritten_frames_ += n / static_cast<size_t>(channels_);
            continue;
        }
        const size_t written = file_->append(tmp, n);
        if (written < n) report_short_write(n, written, errno);
    }
    return total;
}

// A full disk or a file size limit: said once, when it first happens, and,
// if more were lost afterwards, the total at close. A short write always
// loses at least the frame it cut.
void WavSink::report_short_write(size_t samples, size_t written, int error) {
    // A frame cut in two counts as lost: the file's frame count leaves it out.
    const size_t ch = static_cast<size_t>(channels_);
    uint64_t lost = samples / ch - written / ch;
    if (unwritten_frames_ == 0) {
        std::fprintf(stderr, "aaudio-host: stream %d: short write to %s (%s): %llu frames not written\n",
                     stream_id_, path_.c_str(), std::strerror(error), static_cast<unsigned long long>(lost));
        first_unwritten_frames_ = lost;
    }
    unwritten_frames_ += lost;
}

void WavSink::writer_loop() {
    char name[16];
    std::snprintf(name, sizeof name, "aaudio-wav-%d", stream_id_);
    pthread_setname_np(pthread_self(), name);
    uint64_t reported = 0;
    int64_t header_at = monotonic_ns();
    for (;;) {
        bool stopping = stop_.load(std::memory_order_acquire);
        {
            std::lock_guard<std::mutex> lock(file_mu_);
            int64_t now = monotonic_ns();
            // At the stop the close writes the header.
            bool header_due = !stopping && now - header_at >= kHeaderPeriodNs;
            write_out(tmp_.data(), tmp_.size(), header_due);
            if (header_due) header_at = now;
        }
        uint64_t dropped = dropped_frames_.load(std::memory_order_relaxed);
        if (dropped != reported) {
            std::fprintf(stderr,
                         "aaudio-host: stream %d: WAV queue full, %llu frames not written to %s\n",
                         stream_id_, static_cast<unsigned long long>(dropped - reported),
                         path_.c_str());
            reported = dropped;
        }
        if (stopping) break;
        std::unique_lock<std::mutex> lock(wake_mu_);
        wake_cv_.wait_for(lock, kWriterPeriod, [this] { return stop_.load(std::memory_order_acquire); });
    }
}

void WavSink::close() {
    if (closed_) return;
    closed_ = true;
    {
        std::lock_guard<std::mutex> lock(open_sinks_mu());
        auto& sinks = open_sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), this), sinks.end());
    }
    {
        std::lock_guard<std::mutex> lock(wake_mu_);
        stop_.store(true, std::memory_order_release);
    }
    wake_cv_.notify_one();
    if (writer_.joinable()) writer_.join();
    if (unwritten_frames_ > first_unwritten_frames_)
        std::fprintf(stderr, "aaudio-host: stream %d: %llu frames in all not written to %s\n", stream_id_,
                     static_cast<unsigned long long>(unwritten_frames_), path_.c_str());
    file_->close();
    presentation_.reset();  // writes what is left and closes the CSV
}

}  // namespace aaudio_host::detail
