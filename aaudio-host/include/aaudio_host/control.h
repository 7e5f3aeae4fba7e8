// SPDX-License-Identifier: MIT
// Test controls of the host AAudio engine.
//
// The host libaaudio has two engines behind the same C API:
//  - the real-time engine (the default): every started stream gets a callback
//    thread paced by CLOCK_MONOTONIC at its burst period, output streams model
//    a device buffer and count xruns, output can be written to WAV files and
//    capture comes from a configurable source (environment variables, see the
//    README);
//  - the deterministic engine: nothing runs by itself. A test pumps data
//    callbacks, raises error callbacks and sets what the device reports.
//
// A process picks the deterministic engine by calling use_deterministic_engine()
// before it opens its first stream. Everything here is thread-safe; the pump and
// error calls must not be made from inside a callback of the same stream.
#pragma once

#include <aaudio/AAudio.h>

#include <cstdint>
#include <string>
#include <vector>

namespace aaudio_host {

// Switches the process to the deterministic engine. Returns false when a stream
// was already opened with the real-time engine (the switch is then refused).
bool use_deterministic_engine();
bool deterministic();

// stopped covers paused and flushed; disconnected: the device is gone, only
// close is of use (real-time engine, after raise_error with a dead-stream code).
enum class StreamState { open, started, stopped, disconnected, closed };

// What a builder asked for and what the engine granted, plus live counters.
struct StreamInfo {
    int id = 0;                     // 1, 2, ... in open order over all streams of the process
    AAudioStream* handle = nullptr; // stays unique for the life of the process (tombstones)
    aaudio_direction_t direction = AAUDIO_DIRECTION_OUTPUT;
    StreamState state = StreamState::open;

    // Requested through the builder (AAUDIO_UNSPECIFIED / -1 when never set).
    int32_t req_sample_rate = 0;
    int32_t req_channels = 0;
    aaudio_format_t req_format = AAUDIO_FORMAT_UNSPECIFIED;
    aaudio_sharing_mode_t req_sharing = AAUDIO_SHARING_MODE_SHARED;
    aaudio_performance_mode_t req_perf = AAUDIO_PERFORMANCE_MODE_NONE;
    aaudio_usage_t req_usage = 0;
    aaudio_input_preset_t req_input_preset = 0;
    int32_t req_capacity = 0;
    bool has_data_callback = false;
    bool has_error_callback = false;

    // Granted / current.
    int32_t sample_rate = 0;
    int32_t channels = 0;
    aaudio_format_t format = AAUDIO_FORMAT_UNSPECIFIED;
    aaudio_sharing_mode_t sharing = AAUDIO_SHARING_MODE_SHARED;
    aaudio_performance_mode_t perf = AAUDIO_PERFORMANCE_MODE_NONE;
    int32_t burst = 0;          // what getFramesPerBurst reports (may be 0 or negative)
    int32_t capacity = 0;       // what getBufferCapacityInFrames reports
    int32_t buffer_size = 0;    // current buffer size
    int32_t xruns = 0;
    uint64_t callbacks = 0;     // data callbacks delivered
    uint64_t start_requests = 0;
    uint64_t stop_requests = 0;
};

// Overrides for what the next opens grant; a field left at its "unset" value
// grants what the builder asked for (the engine's normal rule).
struct GrantOverrides {
    bool set_burst = false;      int32_t burst = 0;
    bool set_capacity = false;   int32_t capacity = 0;
    bool set_rate = false;       int32_t sample_rate = 0;
    bool set_channels = false;   int32_t channels = 0;
    bool set_format = false;     aaudio_format_t format = 0;
    bool set_sharing = false;    aaudio_sharing_mode_t sharing = 0;
    bool set_perf = false;       aaudio_performance_mode_t perf = 0;
    bool set_buffer_size = false; int32_t buffer_size = 0; // size in force right after open
};

struct Stats {
    uint64_t opened = 0;
    uint64_t closed = 0;
    uint64_t misuse = 0;  // calls made on a stream after it was closed
};

// ---- inspection (both engines) ----
std::vector<StreamInfo> streams();             // every stream ever opened, in open order
bool stream_info(int id, StreamInfo* out);     // false when there is no such stream
int stream_id(AAudioStream* handle);           // 0 when unknown
Stats stats();

// ---- fault injection (both engines) ----
// The next `count` opens (or starts) in the process fail with `code`. An open
// "failing" with 0 returns AAUDIO_OK without a stream; a failed start leaves
// the stream as it was.
void fail_open(int count, aaudio_result_t code);
void fail_start(int count, aaudio_result_t code);
// Running out of memory or threads, as under a low `ulimit -v`: after the
// next `after` of the engine's own allocations for a stream (its record, the
// callback buffer, the capture source, the WAV sink's queue and the
// presentation log's, in that order of an open) or thread creations (a
// stream's callback thread at its first start, the WAV writer at the open,
// the error thread at the first error, the control socket's), the `count`
// that follow fail as the real shortage fails. The call that hits one
// returns the error it would then return (docs/host-engine.md). A new call
// replaces what is left of the last; reset() clears both.
void fail_allocations(int count, int after = 0);
void fail_threads(int count, int after = 0);
// Grants applied to every following open whose direction matches, until cleared.
void set_grant_overrides(aaudio_direction_t direction, const GrantOverrides& g);
void clear_grant_overrides();
// Delivers the error callback of stream `id` with `code` on the engine's error
// thread (never on the data callback thread). Returns once the callback returned.
// Real-time engine: for the codes of a stream that is gone
// (AAUDIO_ERROR_DISCONNECTED, _INVALID_STATE, _INVALID_HANDLE, _TIMEOUT) the
// stream is disconnected first, as the platform does: no data callbacks from
// then on, getState gives AAUDIO_STREAM_STATE_DISCONNECTED, a start fails with
// AAUDIO_ERROR_DISCONNECTED. Other codes, and the deterministic engine, leave
// the stream as it was.
bool raise_error(int id, aaudio_result_t code);
// Adds n to the stream's xrun count.
bool add_xruns(int id, int32_t n);
// Real-time engine: no data callbacks for that stream for `ms` milliseconds (no
// xruns are counted for the stall).
bool stall(int id, int32_t ms);
// Changes what the stream reports from now on.
bool set_burst(int id, int32_t burst);
bool set_capacity(int id, int32_t capacity);

// ---- deterministic engine ----
// Runs one data callback of stream `id` (which must be started) for `frames`
// frames on the calling thread. For an output stream `out` (optional) receives
// what the callback wrote, frames * channels samples in the stream's format.
// For an input stream `capture` supplies frames * channels samples in the
// stream's format (zeros when null). Returns the callback's result, or -1 when
// the stream cannot be pumped (unknown, not started, closed, no data callback).
int pump(int id, int32_t frames, std::vector<uint8_t>* out = nullptr,
         const void* capture = nullptr);
// What AAudioStream_getTimestamp reports for stream `id` while it is started:
// `result` AAUDIO_OK with the frame `position` and the CLOCK_MONOTONIC
// `time_ns` at which the device presented (output) or captured (input) it, or
// an error code the call then returns. Until it is set the call returns
// AAUDIO_ERROR_INVALID_STATE. Kept across stops and starts, so a test can
// hand out a timestamp from before a stop. False for a real-time stream (its
// timestamps come from its device timeline) and for unknown or closed ones.
bool set_timestamp(int id, aaudio_result_t result, int64_t position = 0, int64_t time_ns = 0);
// Forgets every stream and override (test fixture teardown). Streams still open
// are closed first, and the records of closed streams are freed: a handle from
// before the reset must not be used after it.
void reset();

}  // namespace aaudio_host
