// SPDX-License-Identifier: MIT
// Writes what an output stream's callbacks produced to a 32-bit float WAV
// file (wav/float_wav_file.h). The callback side only copies into a lock-free
// ring; a writer thread of the sink drains it into the file, so the file can be read while the
// stream runs (the header is brought up to date four times a second, so it
// lags the frames written by at most 0.3 s) and is complete once close()
// returned, or once the process ended through exit() with the stream still
// open (an exit handler finishes the files of every sink not closed). With a
// presentation log the same writer thread also writes when each burst was
// presented.
#pragma once

#include "presentation_log.h"
#include "spsc_float_ring.h"
#include "wav/float_wav_file.h"

#include <aaudio/AAudio.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace aaudio_host::detail {

class WavSink {
public:
    // Opens <dir>/output-<stream_id>.wav, and with `presentation` also
    // <dir>/output-<stream_id>.presentation.csv; null (after a line on
    // stderr) when the WAV file cannot be created. When memory or a thread
    // for the writer runs out it throws (std::bad_alloc, std::system_error)
    // after a line on stderr, and the files it made are gone again.
    static std::unique_ptr<WavSink> open(const std::string& dir, int stream_id,
                                         int32_t sample_rate, int32_t channels,
                                         bool presentation);
    ~WavSink();

    // Data callback side: queues `frames` frames in `format`. Never blocks or
    // allocates; frames that do not fit are counted and reported by the writer.
    void push(const void* data, aaudio_format_t format, int32_t frames);

    // Data callback side: queues one presentation record (nothing without a
    // presentation log). Never blocks or allocates.
    void push_presentation(const PresentationRecord& r) {
        if (presentation_) presentation_->push(r);
    }

    // Writes everything queued, finishes the file and stops the writer.
    void close();

    const std::string& path() const { return path_; }

private:
    WavSink(std::unique_ptr<velmora::wav::FloatWavFile> file, std::string path, int stream_id, int32_t sample_rate,
            int32_t channels, std::unique_ptr<PresentationLog> presentation);
    void writer_loop();
    // Writes what is queued and brings the header up to date; file_mu_ held.
    void write_out(float* tmp, size_t tmp_samples, bool update_header);
    // At exit(): the last write_out, after which the writer touches the file no more.
    void finish_at_exit();
    static void finish_open_sinks_at_exit();
    size_t drain(float* tmp, size_t tmp_samples);
    // The writer thread's body: writer_loop, and a line on stderr should
    // anything be thrown (nothing leaves a thread the engine started).
    void writer_main() noexcept;
    void report_short_write(size_t samples, size_t written, int error);

    std::unique_ptr<velmora::wav::FloatWavFile> file_;
    std::string path_;
    int stream_id_;
    int32_t channels_;
    SpscFloatRing ring_;
    std::vector<float> tmp_;  // the ring's contents on their way to the file; under file_mu_
    std::unique_ptr<PresentationLog> presentation_;  // null: not recorded
    std::atomic<uint64_t> dropped_frames_{0};
    uint64_t unwritten_frames_ = 0;        // lost by short writes; writer thread, then close()
    uint64_t first_unwritten_frames_ = 0;  // the part the first report named
    std::atomic<bool> stop_{false};
    // The file, the ring's reading side and the presentation log: the writer
    // thread's, and the exit handler's once. Never the callback side.
    std::mutex file_mu_;
    pid_t owner_pid_ = getpid();       // the process that opened the file
    bool finished_at_exit_ = false;    // under file_mu_
    bool header_stale_ = false;        // under file_mu_: frames written since the last header
    std::mutex wake_mu_;               // writer's sleep and close(); never the callback side
    std::condition_variable wake_cv_;
    std::thread writer_;
    bool closed_ = false;
};

}  // namespace aaudio_host::detail
