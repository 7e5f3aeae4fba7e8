// SPDX-License-Identifier: MIT
// The engine's stream and builder records behind the opaque AAudio handles.
//
// A stream record is never freed: after close it stays as a tombstone so that
// a late call through its handle is recognised (and counted as misuse) instead
// of touching freed memory, and so that a handle value is never handed out
// twice in a process. What a stream owns beyond the record (WAV sink, capture
// source, callback scratch) is released at close.
#pragma once

#include "device_timestamp.h"

#include <aaudio/AAudio.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace aaudio_host::detail {

class WavSink;
class CaptureSource;

enum class Engine { realtime, deterministic };

// Everything a builder was given. Zero means "never set" for the numeric fields.
struct BuilderRequest {
    aaudio_direction_t direction = AAUDIO_DIRECTION_OUTPUT;
    int32_t device_id = AAUDIO_UNSPECIFIED;
    int32_t sample_rate = AAUDIO_UNSPECIFIED;
    int32_t channels = AAUDIO_UNSPECIFIED;
    aaudio_format_t format = AAUDIO_FORMAT_UNSPECIFIED;
    aaudio_sharing_mode_t sharing = AAUDIO_SHARING_MODE_SHARED;
    aaudio_performance_mode_t perf = AAUDIO_PERFORMANCE_MODE_NONE;
    aaudio_usage_t usage = AAUDIO_UNSPECIFIED;
    aaudio_content_type_t content_type = AAUDIO_UNSPECIFIED;
    aaudio_input_preset_t input_preset = AAUDIO_UNSPECIFIED;
    int32_t capacity = AAUDIO_UNSPECIFIED;            // frames
    int32_t frames_per_callback = AAUDIO_UNSPECIFIED; // frames
    AAudioStream_dataCallback data_cb = nullptr;
    void* data_user = nullptr;
    AAudioStream_errorCallback error_cb = nullptr;
    void* error_user = nullptr;
};

// What an open grants. `burst` and `capacity` are what the stream reports
// (a test may make them 0 or negative); `engine_burst` is the positive
// callback size the engine really uses.
struct Grant {
    int32_t sample_rate = 0;
    int32_t channels = 0;
    aaudio_format_t format = AAUDIO_FORMAT_PCM_FLOAT;
    aaudio_sharing_mode_t sharing = AAUDIO_SHARING_MODE_SHARED;
    aaudio_performance_mode_t perf = AAUDIO_PERFORMANCE_MODE_NONE;
    int32_t burst = 0;
    int32_t engine_burst = 0;
    int32_t capacity = 0;
    int32_t buffer_size = 0;
    int32_t min_buffer_size = 1;  // the smallest buffer size setBufferSizeInFrames grants
};

constexpr uint32_t kStreamMagic = 0x41415354;   // "AAST"
constexpr uint32_t kBuilderMagic = 0x41414255;  // "AABU"

int32_t bytes_per_sample(aaudio_format_t format);

}  // namespace aaudio_host::detail

struct AAudioStreamBuilderStruct {
    uint32_t magic = aaudio_host::detail::kBuilderMagic;
    aaudio_host::detail::BuilderRequest req;
};

struct AAudioStreamStruct {
    using Engine = aaudio_host::detail::Engine;

    // ---- fixed at open ----
    uint32_t magic = aaudio_host::detail::kStreamMagic;
    int id = 0;
    Engine engine = Engine::realtime;
    aaudio_host::detail::BuilderRequest req;
    int32_t sample_rate = 0;
    int32_t channels = 0;
    aaudio_format_t format = AAUDIO_FORMAT_PCM_FLOAT;
    aaudio_sharing_mode_t sharing = AAUDIO_SHARING_MODE_SHARED;
    aaudio_performance_mode_t perf = AAUDIO_PERFORMANCE_MODE_NONE;
    int32_t frame_bytes = 0;
    int32_t default_burst = 192;  // engine burst used when the reported one is not positive
    int32_t min_buffer_size = 1;  // frames; two bursts on the mixer path (grants.cpp)

    // ---- live; read lock-free, also from data callbacks ----
    std::atomic<aaudio_stream_state_t> state{AAUDIO_STREAM_STATE_OPEN};
    std::atomic<int32_t> burst{0};        // reported frames per burst
    std::atomic<int32_t> capacity{0};     // reported capacity, frames
    std::atomic<int32_t> buffer_size{0};  // frames
    std::atomic<int32_t> xruns{0};
    std::atomic<uint64_t> callbacks{0};
    std::atomic<uint64_t> start_requests{0};
    std::atomic<uint64_t> stop_requests{0};
    std::atomic<int64_t> frames_written{0};
    std::atomic<int64_t> frames_read{0};
    // What AAudioStream_getTimestamp reports. Real-time engine: written by the
    // stream's thread from its device timeline; deterministic engine: set by a
    // test (set_timestamp).
    aaudio_host::detail::DeviceTimestamp timestamp;
    std::atomic<int64_t> stall_until_ns{0};    // CLOCK_MONOTONIC; no callbacks before
    std::atomic<uint64_t> start_gen{0};        // bumped by every accepted start
    std::atomic<std::thread::id> callback_thread{};  // thread inside a data callback now
    std::atomic<bool> closed_from_callback{false};   // close ran inside our own data callback

    // ---- control ----
    std::mutex control_mu;  // serialises start and close; never held while a callback runs
    std::mutex run_mu;      // parks the real-time thread; never held while a callback runs
    std::condition_variable run_cv;
    std::mutex dispatch_mu;  // deterministic engine: held by pump() around its callback
    std::thread rt_thread;   // real-time engine: created by the first start, joined by close

    // ---- resources released at close ----
    std::unique_ptr<aaudio_host::detail::WavSink> wav;
    std::unique_ptr<aaudio_host::detail::CaptureSource> capture;
    std::vector<uint8_t> scratch;  // real-time callback buffer

    bool is_output() const { return req.direction == AAUDIO_DIRECTION_OUTPUT; }

    // Frames the engine hands to one data callback.
    int32_t callback_frames() const {
        if (req.frames_per_callback > 0) return req.frames_per_callback;
        int32_t b = burst.load(std::memory_order_relaxed);
        return b > 0 ? b : default_burst;
    }
    // Capacity used for clamping when the reported one is not positive.
    int32_t effective_capacity() const {
        int32_t c = capacity.load(std::memory_order_relaxed);
        return c > 0 ? c : 16 * default_burst;
    }
};

namespace aaudio_host::detail {

using Stream = AAudioStreamStruct;
using Builder = AAudioStreamBuilderStruct;

inline bool is_closing_or_closed(aaudio_stream_state_t s) {
    return s == AAUDIO_STREAM_STATE_CLOSING || s == AAUDIO_STREAM_STATE_CLOSED;
}

int64_t now_ns();  // CLOCK_MONOTONIC

}  // namespace aaudio_host::detail
