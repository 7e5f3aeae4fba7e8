// SPDX-License-Identifier: MIT
// The AAudioStream_* calls. Every call first checks its handle: a closed
// stream's tombstone gives AAUDIO_ERROR_INVALID_HANDLE (getState gives
// AAUDIO_STREAM_STATE_CLOSED, getFormat AAUDIO_FORMAT_INVALID) and counts as
// misuse. Getters and setBufferSizeInFrames only touch atomics: data
// callbacks call them. Each call is a function-try-block (c_api_guard.h):
// nothing on a getter's way throws, and on the others' a shortage becomes an
// error code.
#include "c_api_guard.h"
#include "handle_check.h"
#include "stream_lifecycle.h"

#include <aaudio/AAudio.h>

#include <algorithm>
#include <chrono>
#include <thread>

using aaudio_host::detail::check_stream;
using aaudio_host::detail::Stream;

// Forwards each stream call to the lifecycle functions or to the stream's own fields once the
// handle has been checked. The two macros here declare checked_ and s in the calling function, so
// each function uses one of them once, as its first statement, and works on s from then on. This
// one returns a fallback chosen by the caller, for calls whose result type has its own "closed"
// value; the other passes on the error from the check. Because they expand in place, __func__
// names the API call being made.
#define CHECKED_OR_RETURN(handle, fallback)                        \
    auto checked_ = check_stream(handle, __func__);                \
    if (!checked_.stream) return (fallback);                       \
    Stream* s = checked_.stream

#define CHECKED_OR_ERROR(handle)                                   \
    auto checked_ = check_stream(handle, __func__);                \
    if (!checked_.stream) return checked_.error;                   \
    Stream* s = checked_.stream

extern "C" {

aaudio_result_t AAudioStream_close(AAudioStream* stream) try {
    CHECKED_OR_ERROR(stream);
    return aaudio_host::detail::close_stream(s);
} catch (...) {
    return aaudio_host::detail::result_of_exception(__func__);
}

aaudio_result_t AAudioStream_requestStart(AAudioStream* stream) try {
    CHECKED_OR_ERROR(stream);
    return aaudio_host::detail::start_stream(s);
} catch (...) {
    return aaudio_host::detail::result_of_exception(__func__);
}

aaudio_result_t AAudioStream_requestPause(AAudioStream* stream) try {
    CHECKED_OR_ERROR(stream);
    return aaudio_host::detail::stop_stream(s, AAUDIO_STREAM_STATE_PAUSED);
} catch (...) {
    return aaudio_host::detail::result_of_exception(__func__);
}

aaudio_result_t AAudioStream_requestFlush(AAudioStream* stream) try {
    CHECKED_OR_ERROR(stream);
    return aaudio_host::detail::flush_stream(s);
} catch (...) {
    return aaudio_host::detail::result_of_exception(__func__);
}

aaudio_result_t AAudioStream_requestStop(AAudioStream* stream) try {
    CHECKED_OR_ERROR(stream);
    return aaudio_host::detail::stop_stream(s, AAUDIO_STREAM_STATE_STOPPED);
} catch (...) {
    return aaudio_host::detail::result_of_exception(__func__);
}

aaudio_stream_state_t AAudioStream_getState(AAudioStream* stream) try {
    CHECKED_OR_RETURN(stream, AAUDIO_STREAM_STATE_CLOSED);
    return s->state.load();
} catch (...) {
    return AAUDIO_STREAM_STATE_UNKNOWN;
}

aaudio_result_t AAudioStream_waitForStateChange(AAudioStream* stream,
                                                aaudio_stream_state_t input_state,
                                                aaudio_stream_state_t* next_state,
                                                int64_t timeout_ns) try {
    CHECKED_OR_ERROR(stream);
    int64_t deadline = aaudio_host::detail::now_ns() + std::max<int64_t>(timeout_ns, 0);
    aaudio_stream_state_t st = s->state.load();
    while (st == input_state && aaudio_host::detail::now_ns() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        st = s->state.load();
    }
    if (next_state) *next_state = st;
    return st == input_state ? AAUDIO_ERROR_TIMEOUT : AAUDIO_OK;
} catch (...) {
    return aaudio_host::detail::result_of_exception(__func__);
}

// Blocking reads and writes are not part of the host engine: every caller in
// this project uses data callbacks.
aaudio_result_t AAudioStream_read(AAudioStream* stream, void*, int32_t, int64_t) try {
    CHECKED_OR_ERROR(stream);
    (void)s;
    return AAUDIO_ERROR_UNIMPLEMENTED;
} catch (...) {
    return aaudio_host::detail::result_of_exception(__func__);
}

aaudio_result_t AAudioStream_write(AAudioStream* stream, const void*, int32_t, int64_t) try {
    CHECKED_OR_ERROR(stream);
    (void)s;
    return AAUDIO_ERROR_UNIMPLEMENTED;
} catch (...) {
    return aaudio_host::detail::result_of_exception(__func__);
}

aaudio_result_t AAudioStream_setBufferSizeInFrames(AAudioStream* stream, int32_t frames) try {
    CHECKED_OR_ERROR(stream);
    if (frames < 0) return AAUDIO_ERROR_OUT_OF_RANGE;
    // Never below what the path can run with (two bursts on the mixer
    // path), never above the capacity; the caller reads back what it got.
    int32_t size = std::max(1, std::min(std::max(frames, s->min_buffer_size), s->effective_capacity()));
    s->buffer_size.store(size);
    return size;
} catch (...) {
    return aaudio_host::detail::result_of_exception(__func__);
}

#define GETTER(name, type, expr)                                   \
    type AAudioStream_##name(AAudioStream* stream) try {           \
        CHECKED_OR_RETURN(stream, AAUDIO_ERROR_INVALID_HANDLE);    \
        return (expr);                                             \
    } catch (...) {                                                \
        return AAUDIO_ERROR_INTERNAL;                              \
    }

// Values that can change while the stream lives are loaded from atomics; the plain fields hold
// what was requested or granted. For usage, content type and input preset, a stored 0 means unset
// and is replaced by a default.
GETTER(getBufferSizeInFrames, int32_t, s->buffer_size.load())
GETTER(getFramesPerBurst, int32_t, s->burst.load())
GETTER(getBufferCapacityInFrames, int32_t, s->capacity.load())
GETTER(getFramesPerDataCallback, int32_t, s->req.frames_per_callback)
GETTER(getXRunCount, int32_t, s->xruns.load())
GETTER(getSampleRate, int32_t, s->sample_rate)
GETTER(getChannelCount, int32_t, s->channels)
GETTER(getSamplesPerFrame, int32_t, s->channels)
GETTER(getDeviceId, int32_t, s->req.device_id)
GETTER(getSharingMode, aaudio_sharing_mode_t, s->sharing)
GETTER(getPerformanceMode, aaudio_performance_mode_t, s->perf)
GETTER(getDirection, aaudio_direction_t, s->req.direction)
GETTER(getUsage, aaudio_usage_t, s->req.usage ? s->req.usage : AAUDIO_USAGE_MEDIA)
GETTER(getContentType, aaudio_content_type_t,
       s->req.content_type ? s->req.content_type : AAUDIO_CONTENT_TYPE_MUSIC)
GETTER(getInputPreset, aaudio_input_preset_t,
       s->req.input_preset ? s->req.input_preset : AAUDIO_INPUT_PRESET_VOICE_RECOGNITION)
GETTER(getFramesWritten, int64_t, s->frames_written.load())
GETTER(getFramesRead, int64_t, s->frames_read.load())
#undef GETTER

aaudio_format_t AAudioStream_getFormat(AAudioStream* stream) try {
    CHECKED_OR_RETURN(stream, AAUDIO_FORMAT_INVALID);
    return s->format;
} catch (...) {
    return AAUDIO_FORMAT_INVALID;
}

aaudio_result_t AAudioStream_getTimestamp(AAudioStream* stream, clockid_t clockid,
                                          int64_t* frame_position, int64_t* time_ns) try {
    CHECKED_OR_ERROR(stream);
    if (!frame_position || !time_ns) return AAUDIO_ERROR_NULL;
    if (clockid != CLOCK_MONOTONIC && clockid != CLOCK_BOOTTIME) return AAUDIO_ERROR_ILLEGAL_ARGUMENT;
    if (s->state.load() != AAUDIO_STREAM_STATE_STARTED) return AAUDIO_ERROR_INVALID_STATE;
    aaudio_host::detail::TimestampReading r = s->timestamp.read();
    // The real-time engine's timestamps belong to one start: until the stream
    // thread has seen a new start, the last one's are stale. A deterministic
    // stream reports what its test set, stale or not.
    if (s->engine == aaudio_host::detail::Engine::realtime && r.start_gen != s->start_gen.load())
        return AAUDIO_ERROR_INVALID_STATE;
    if (r.result != AAUDIO_OK) return r.result;
    *frame_position = r.position;
    *time_ns = r.time_ns;
    return AAUDIO_OK;
} catch (...) {
    return aaudio_host::detail::result_of_exception(__func__);
}

}  // extern "C"
