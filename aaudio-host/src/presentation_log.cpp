// SPDX-License-Identifier: MIT
#include "presentation_log.h"

#include "resource_faults.h"

#include <cerrno>
#include <cstring>

namespace aaudio_host::detail {

std::string PresentationLog::path_for(const std::string& dir, int stream_id) {
    return dir + "/output-" + std::to_string(stream_id) + ".presentation.csv";
}

std::unique_ptr<PresentationLog> PresentationLog::open(const std::string& dir, int stream_id) {
    // Everything is allocated before the file is made: when memory runs out
    // (the exception goes to the caller) no file is left behind.
    fault_point(Fault::allocation);
    std::unique_ptr<PresentationRecord[]> ring(new PresentationRecord[kCapacity]);
    std::unique_ptr<PresentationLog> log(
        new PresentationLog(path_for(dir, stream_id), stream_id, std::move(ring)));
    std::FILE* f = std::fopen(log->path_.c_str(), "w");
    if (!f) {
        std::fprintf(stderr, "aaudio-host: stream %d: cannot write %s: %s\n", stream_id,
                     log->path_.c_str(), std::strerror(errno));
        // file_ is still null here, so the destructor of log returns early without draining or
        // closing anything.
        return nullptr;
    }
    // Flushed at once so that another process sees the header before the first row is drained.
    std::fputs("frame,frames,callback_ns,presented_ns\n", f);
    std::fflush(f);
    log->file_ = f;
    return log;
}

PresentationLog::PresentationLog(std::string path, int stream_id,
                                 std::unique_ptr<PresentationRecord[]> ring)
    : path_(std::move(path)), stream_id_(stream_id), ring_(std::move(ring)) {}

PresentationLog::~PresentationLog() {
    if (!file_) return;  // open() found no file
    // Writes the rows still queued. No push() or other drain() may be running by now, as the ring
    // goes away with the object.
    drain();
    std::fclose(file_);
}

void PresentationLog::push(const PresentationRecord& r) {
    uint64_t w = write_.load(std::memory_order_relaxed);
    uint64_t rd = read_.load(std::memory_order_acquire);
    // Both counters only grow, so their difference is the number of queued records: with w at
    // 16384 and rd at 0 the ring is full. The new record is dropped and the older ones stay.
    if (w - rd >= kCapacity) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    ring_[w % kCapacity] = r;
    // Published after the slot is filled; the release pairs with the acquire load in drain(),
    // which therefore never reads a half-written record.
    write_.store(w + 1, std::memory_order_release);
}

void PresentationLog::drain() {
    uint64_t r = read_.load(std::memory_order_relaxed);
    // Loaded once, so records pushed during the loop wait for the next call and a busy producer
    // cannot keep this one going.
    uint64_t w = write_.load(std::memory_order_acquire);
    for (; r != w; ++r) {
        const PresentationRecord& rec = ring_[r % kCapacity];
        std::fprintf(file_, "%lld,%d,%lld,%lld\n", static_cast<long long>(rec.frame), rec.frames,
                     static_cast<long long>(rec.callback_ns),
                     static_cast<long long>(rec.presented_ns));
        // Frees the slot for push() row by row. It must follow the fprintf, because rec refers to
        // the slot itself and not to a copy.
        read_.store(r + 1, std::memory_order_release);
    }
    std::fflush(file_);
    uint64_t dropped = dropped_.load(std::memory_order_relaxed);
    // dropped_ is a running total, so only the growth is reported: 3 already reported and 5 now
    // gives a message about 2.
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
