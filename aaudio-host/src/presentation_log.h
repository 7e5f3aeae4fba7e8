// SPDX-License-Identifier: MIT
// Records when the modelled device presented each burst of an output stream:
// <dir>/output-<id>.presentation.csv, one row per data callback,
//   frame,frames,callback_ns,presented_ns
// frame is the index of the burst's first frame in output-<id>.wav, frames
// its length, callback_ns the CLOCK_MONOTONIC time the data callback was
// entered and presented_ns the CLOCK_MONOTONIC time the device reaches the
// burst's first frame. The callback side only copies one record into a
// lock-free ring; the WAV sink's writer thread writes the rows.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace aaudio_host::detail {

struct PresentationRecord {
    int64_t frame = 0;         // index of the burst's first frame in the WAV
    int32_t frames = 0;        // frames in the burst
    int64_t callback_ns = 0;   // CLOCK_MONOTONIC, data callback entered
    int64_t presented_ns = 0;  // CLOCK_MONOTONIC, device reaches `frame`
};

class PresentationLog {
public:
    // Opens <dir>/output-<stream_id>.presentation.csv and writes the header
    // row; null (after a line on stderr) when the file cannot be created.
    static std::unique_ptr<PresentationLog> open(const std::string& dir, int stream_id);
    // The file open() makes.
    static std::string path_for(const std::string& dir, int stream_id);
    ~PresentationLog();

    // Data callback side: never blocks or allocates; a record that does not
    // fit is counted and reported by drain().
    void push(const PresentationRecord& r);

    // Writer side: writes every queued record and flushes the file.
    void drain();

private:
    static constexpr size_t kCapacity = 16384;  // records; > 4 s of 192-frame bursts at 48 kHz

    PresentationLog(std::string path, int stream_id, std::unique_ptr<PresentationRecord[]> ring);

    std::FILE* file_ = nullptr;
    std::string path_;
    int stream_id_;
    std::unique_ptr<PresentationRecord[]> ring_;
    std::atomic<uint64_t> write_{0};  // records ever pushed; callback thread owns
    std::atomic<uint64_t> read_{0};   // records ever written; writer thread owns
    std::atomic<uint64_t> dropped_{0};
    uint64_t reported_ = 0;  // writer thread only
};

}  // namespace aaudio_host::detail
