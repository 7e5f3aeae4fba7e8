/*
 * Carries presentation records from a data callback to a CSV file through a fixed ring: push()
 * fills slots and advances write_, drain() empties them and advances read_. Each counter has a
 * single writing thread, so the two sides need no lock.
 */
#include "presentation_log.h"

#include <cerrno>
#include <cstring>

namespace aaudio_host::detail {

std::unique_ptr<PresentationLog> PresentationLog::open(const std::string& dir, int stream_id) {
    std::string path = dir + "/output-" + std::to_string(stream_id) + ".presentation.csv";
    std::FILE* f = std::fopen(path.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "aaudio-host: stream %d: cannot write %s: %s\n", stream_id,
                     path.c_str(), std::strerror(errno));
        return nullptr;
    }
    std::fputs("frame,frames,callback_ns,presented_ns\n", f);
    std::fflush(f);
    return std::unique_ptr<PresentationLog>(new PresentationLog(f, std::move(path), stream_id));
}

PresentationLog::PresentationLog(std::FILE* f, std::string path, int stream_id)
    : file_(f),
      path_(std::move(path)),
      stream_id_(stream_id),
      ring_(new PresentationRecord[kCapacity]) {}

PresentationLog::~PresentationLog() {
    // Rows still queued are written before the file closes; no push() may run by now.
    drain();
    std::fclose(file_);
}

void PresentationLog::push(const PresentationRecord& r) {
    uint64_t w = write_.load(std::memory_order_relaxed);
    uint64_t rd = read_.load(std::memory_order_acquire);
    // The counters are not wrapped to the ring size, so their difference is the fill level. At
    // 16384 unread records the new one is dropped and the old ones stay intact.
    if (w - rd >= kCapacity) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ring_[w % kCapacity] = r;
    // Release makes the filled slot visible to the acquire load in drain().
    write_.store(w + 1, std::memory_order_release);
}

void PresentationLog::drain() {
    uint64_t r = read_.load(std::memory_order_relaxed);
    uint64_t w = write_.load(std::memory_order_acquire);
    for (; r != w; ++r) {
        const PresentationRecord& rec = ring_[r % kCapacity];
        std::fprintf(file_, "%lld,%d,%lld,%lld\n", static_cast<long long>(rec.frame), rec.frames,
                     static_cast<long long>(rec.callback_ns),
                     static_cast<long long>(rec.presented_ns));
        // The slot is handed back only after its row was formatted, so push() cannot overwrite it
        // mid-read.
        read_.store(r + 1, std::memory_order_release);
    }
    std::fflush(file_);
    uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    // dropped_ only grows: with 5 reported and 8 now, 3 are named.
    if (dropped != reported_) {
        std::fprintf(stderr,
                     "aaudio-host: stream %d: presentation queue full, %llu bursts not written "
                     "to %s\n",
                     stream_id_, static_cast<unsigned long long>(dropped - reported_),
                     path_.c_str());
        reported_ = dropped;
    }
}

}  // namespace aaudio_host::detail
