// SPDX-License-Identifier: MIT
/*
 * AAudio C API, as documented for the Android NDK.
 *
 * Written for the host (Linux) implementation of AAudio in this project, so
 * that code which includes <aaudio/AAudio.h> compiles unchanged here and
 * against the NDK. Only names, types and values of the documented API are
 * declared; there is nothing host-specific in this header (the host engine's
 * test controls live in <aaudio_host/control.h>).
 */
#ifndef AAUDIO_AAUDIO_H
#define AAUDIO_AAUDIO_H

#include <stdbool.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Zero stands for "not requested" in builder settings such as the sample rate and channel count,
// so a real request has to be nonzero.
#define AAUDIO_UNSPECIFIED 0

// Output takes the implicit value 0 and input 1, so a zeroed direction field means output.
enum {
    AAUDIO_DIRECTION_OUTPUT,
    AAUDIO_DIRECTION_INPUT
};
// The API passes int32_t rather than the enum type because C leaves the size of an enum to the
// compiler. The typedef accepts any integer, so the type alone does not prove that a value is one
// of the enumerators.
typedef int32_t aaudio_direction_t;

// Only the first two values are explicit, and the rest count up from 0: I16 is 1, FLOAT 2,
// I24_PACKED 3 and I32 4. Inserting an entry in the middle would renumber those after it and break
// binary compatibility with the NDK.
enum {
    AAUDIO_FORMAT_INVALID = -1,
    AAUDIO_FORMAT_UNSPECIFIED = 0,
    AAUDIO_FORMAT_PCM_I16,
    AAUDIO_FORMAT_PCM_FLOAT,
    AAUDIO_FORMAT_PCM_I24_PACKED,
    AAUDIO_FORMAT_PCM_I32
};
typedef int32_t aaudio_format_t;

// Success is 0 and the errors are negative, so a call that returns a count or size can return an
// error through the same int32_t. The explicit offsets keep gaps in the numbering: DISCONNECTED is
// -899, ILLEGAL_ARGUMENT -898, INTERNAL -896, INVALID_STATE -895, INVALID_HANDLE -892 and
// UNIMPLEMENTED -890. From there the codes run on without gaps to INVALID_RATE at -880, so the
// order of entries matters.
enum {
    AAUDIO_OK,
    AAUDIO_ERROR_BASE = -900,
    AAUDIO_ERROR_DISCONNECTED,
    AAUDIO_ERROR_ILLEGAL_ARGUMENT,
    AAUDIO_ERROR_INTERNAL = AAUDIO_ERROR_ILLEGAL_ARGUMENT + 2,
    AAUDIO_ERROR_INVALID_STATE,
    AAUDIO_ERROR_INVALID_HANDLE = AAUDIO_ERROR_INVALID_STATE + 3,
    AAUDIO_ERROR_UNIMPLEMENTED = AAUDIO_ERROR_INVALID_HANDLE + 2,
    AAUDIO_ERROR_UNAVAILABLE,
    AAUDIO_ERROR_NO_FREE_HANDLES,
    AAUDIO_ERROR_NO_MEMORY,
    AAUDIO_ERROR_NULL,
    AAUDIO_ERROR_TIMEOUT,
    AAUDIO_ERROR_WOULD_BLOCK,
    AAUDIO_ERROR_INVALID_FORMAT,
    AAUDIO_ERROR_OUT_OF_RANGE,
    AAUDIO_ERROR_NO_SERVICE,
    AAUDIO_ERROR_INVALID_RATE
};
typedef int32_t aaudio_result_t;

// The -ING states mark a request still in progress and the matching -ED states its completion.
// Values follow the order of the list, from OPEN at 2 and STARTED at 4 to CLOSED at 12 and
// DISCONNECTED at 13.
enum {
    AAUDIO_STREAM_STATE_UNINITIALIZED = 0,
    AAUDIO_STREAM_STATE_UNKNOWN,
    AAUDIO_STREAM_STATE_OPEN,
    AAUDIO_STREAM_STATE_STARTING,
    AAUDIO_STREAM_STATE_STARTED,
    AAUDIO_STREAM_STATE_PAUSING,
    AAUDIO_STREAM_STATE_PAUSED,
    AAUDIO_STREAM_STATE_FLUSHING,
    AAUDIO_STREAM_STATE_FLUSHED,
    AAUDIO_STREAM_STATE_STOPPING,
    AAUDIO_STREAM_STATE_STOPPED,
    AAUDIO_STREAM_STATE_CLOSING,
    AAUDIO_STREAM_STATE_CLOSED,
    AAUDIO_STREAM_STATE_DISCONNECTED
};
typedef int32_t aaudio_stream_state_t;

// Exclusive is 0 here, so a zeroed sharing field means exclusive, not shared.
enum {
    AAUDIO_SHARING_MODE_EXCLUSIVE,
    AAUDIO_SHARING_MODE_SHARED
};
typedef int32_t aaudio_sharing_mode_t;

// Numbering starts at 10, which makes POWER_SAVING 11 and LOW_LATENCY 12. A zeroed field is
// therefore none of these modes.
enum {
    AAUDIO_PERFORMANCE_MODE_NONE = 10,
    AAUDIO_PERFORMANCE_MODE_POWER_SAVING,
    AAUDIO_PERFORMANCE_MODE_LOW_LATENCY
};
typedef int32_t aaudio_performance_mode_t;

// The values have gaps (7 to 9, and 15), so they cannot serve as dense array indexes. None is 0,
// which leaves 0 free to mean that no usage was set.
enum {
    AAUDIO_USAGE_MEDIA = 1,
    AAUDIO_USAGE_VOICE_COMMUNICATION = 2,
    AAUDIO_USAGE_VOICE_COMMUNICATION_SIGNALLING = 3,
    AAUDIO_USAGE_ALARM = 4,
    AAUDIO_USAGE_NOTIFICATION = 5,
    AAUDIO_USAGE_NOTIFICATION_RINGTONE = 6,
    AAUDIO_USAGE_NOTIFICATION_EVENT = 10,
    AAUDIO_USAGE_ASSISTANCE_ACCESSIBILITY = 11,
    AAUDIO_USAGE_ASSISTANCE_NAVIGATION_GUIDANCE = 12,
    AAUDIO_USAGE_ASSISTANCE_SONIFICATION = 13,
    AAUDIO_USAGE_GAME = 14,
    AAUDIO_USAGE_ASSISTANT = 16
};
typedef int32_t aaudio_usage_t;

enum {
    AAUDIO_CONTENT_TYPE_SPEECH = 1,
    AAUDIO_CONTENT_TYPE_MUSIC = 2,
    AAUDIO_CONTENT_TYPE_MOVIE = 3,
    AAUDIO_CONTENT_TYPE_SONIFICATION = 4
};
typedef int32_t aaudio_content_type_t;

// Sparse like the usages, with 0 again left free for "never set".
enum {
    AAUDIO_INPUT_PRESET_GENERIC = 1,
    AAUDIO_INPUT_PRESET_CAMCORDER = 5,
    AAUDIO_INPUT_PRESET_VOICE_RECOGNITION = 6,
    AAUDIO_INPUT_PRESET_VOICE_COMMUNICATION = 7,
    AAUDIO_INPUT_PRESET_UNPROCESSED = 9,
    AAUDIO_INPUT_PRESET_VOICE_PERFORMANCE = 10
};
typedef int32_t aaudio_input_preset_t;

// CONTINUE is 0 and STOP is 1. The tone example returns STOP from the callback in which its last
// frame is written, after filling the rest of that buffer with silence.
enum {
    AAUDIO_CALLBACK_RESULT_CONTINUE = 0,
    AAUDIO_CALLBACK_RESULT_STOP
};
typedef int32_t aaudio_data_callback_result_t;

// Both types stay incomplete here, so callers can hold only pointers to them and must go through
// the functions below.
typedef struct AAudioStreamStruct AAudioStream;
typedef struct AAudioStreamBuilderStruct AAudioStreamBuilder;

// audioData holds numFrames times the channel count samples, interleaved, in the stream's format.
// For example, 192 stereo float frames are 384 samples or 1536 bytes. userData is the pointer
// registered with the callback, so what it points to must outlive the callbacks.
typedef aaudio_data_callback_result_t (*AAudioStream_dataCallback)(
        AAudioStream* stream, void* userData, void* audioData, int32_t numFrames);

// Runs on a different thread from the data callback, so state shared between them or with the main
// thread needs synchronisation.
typedef void (*AAudioStream_errorCallback)(
        AAudioStream* stream, void* userData, aaudio_result_t error);

/* Utilities */
const char* AAudio_convertResultToText(aaudio_result_t returnCode);
const char* AAudio_convertStreamStateToText(aaudio_stream_state_t state);

/* Builder */
aaudio_result_t AAudio_createStreamBuilder(AAudioStreamBuilder** builder);
void AAudioStreamBuilder_setDeviceId(AAudioStreamBuilder* builder, int32_t deviceId);
void AAudioStreamBuilder_setSampleRate(AAudioStreamBuilder* builder, int32_t sampleRate);
void AAudioStreamBuilder_setChannelCount(AAudioStreamBuilder* builder, int32_t channelCount);
// Older name for the channel count setting. In the host build it writes the same field as
// setChannelCount, so the later of the two calls wins.
void AAudioStreamBuilder_setSamplesPerFrame(AAudioStreamBuilder* builder, int32_t samplesPerFrame);
void AAudioStreamBuilder_setFormat(AAudioStreamBuilder* builder, aaudio_format_t format);
void AAudioStreamBuilder_setSharingMode(AAudioStreamBuilder* builder,
                                        aaudio_sharing_mode_t sharingMode);
void AAudioStreamBuilder_setDirection(AAudioStreamBuilder* builder,
                                      aaudio_direction_t direction);
void AAudioStreamBuilder_setBufferCapacityInFrames(AAudioStreamBuilder* builder,
                                                   int32_t numFrames);
void AAudioStreamBuilder_setPerformanceMode(AAudioStreamBuilder* builder,
                                            aaudio_performance_mode_t mode);
void AAudioStreamBuilder_setUsage(AAudioStreamBuilder* builder, aaudio_usage_t usage);
void AAudioStreamBuilder_setContentType(AAudioStreamBuilder* builder,
                                        aaudio_content_type_t contentType);
void AAudioStreamBuilder_setInputPreset(AAudioStreamBuilder* builder,
                                        aaudio_input_preset_t inputPreset);
void AAudioStreamBuilder_setDataCallback(AAudioStreamBuilder* builder,
                                         AAudioStream_dataCallback callback, void* userData);
void AAudioStreamBuilder_setFramesPerDataCallback(AAudioStreamBuilder* builder,
                                                  int32_t numFrames);
void AAudioStreamBuilder_setErrorCallback(AAudioStreamBuilder* builder,
                                          AAudioStream_errorCallback callback, void* userData);
// Check the returned pointer as well as the result: the host's fault injection can return
// AAUDIO_OK with a null stream.
aaudio_result_t AAudioStreamBuilder_openStream(AAudioStreamBuilder* builder,
                                               AAudioStream** stream);
// The builder belongs to the caller, who deletes it whether or not the open succeeded.
aaudio_result_t AAudioStreamBuilder_delete(AAudioStreamBuilder* builder);

/* Stream control */
aaudio_result_t AAudioStream_close(AAudioStream* stream);
aaudio_result_t AAudioStream_requestStart(AAudioStream* stream);
// On the host this takes the same path as requestStop and differs only in the state it asks for,
// PAUSED instead of STOPPED.
aaudio_result_t AAudioStream_requestPause(AAudioStream* stream);
aaudio_result_t AAudioStream_requestFlush(AAudioStream* stream);
aaudio_result_t AAudioStream_requestStop(AAudioStream* stream);
aaudio_stream_state_t AAudioStream_getState(AAudioStream* stream);
// Returns once the state differs from inputState, which need not be the state the caller hopes
// for, so check nextState or loop. The host polls about every millisecond, treats a negative
// timeout as 0, and fills a non-null nextState even when it returns AAUDIO_ERROR_TIMEOUT.
aaudio_result_t AAudioStream_waitForStateChange(AAudioStream* stream,
                                                aaudio_stream_state_t inputState,
                                                aaudio_stream_state_t* nextState,
                                                int64_t timeoutNanoseconds);

/* Blocking I/O (streams opened without a data callback) */
aaudio_result_t AAudioStream_read(AAudioStream* stream, void* buffer, int32_t numFrames,
                                  int64_t timeoutNanoseconds);
// On the host both read and write return AAUDIO_ERROR_UNIMPLEMENTED for a valid stream.
aaudio_result_t AAudioStream_write(AAudioStream* stream, const void* buffer, int32_t numFrames,
                                   int64_t timeoutNanoseconds);

/* Stream queries */
aaudio_result_t AAudioStream_setBufferSizeInFrames(AAudioStream* stream, int32_t numFrames);
// Read this back after setting a size, because the host clamps the request between the stream's
// minimum and its capacity.
int32_t AAudioStream_getBufferSizeInFrames(AAudioStream* stream);
int32_t AAudioStream_getFramesPerBurst(AAudioStream* stream);
int32_t AAudioStream_getBufferCapacityInFrames(AAudioStream* stream);
int32_t AAudioStream_getFramesPerDataCallback(AAudioStream* stream);
// On a closed stream the host returns AAUDIO_ERROR_INVALID_HANDLE (-892), so a negative value is
// an error and not a count.
int32_t AAudioStream_getXRunCount(AAudioStream* stream);
int32_t AAudioStream_getSampleRate(AAudioStream* stream);
int32_t AAudioStream_getChannelCount(AAudioStream* stream);
int32_t AAudioStream_getSamplesPerFrame(AAudioStream* stream);
int32_t AAudioStream_getDeviceId(AAudioStream* stream);
// Reports a closed stream as AAUDIO_FORMAT_INVALID (-1), unlike the other getters for stream
// properties, which give -892.
aaudio_format_t AAudioStream_getFormat(AAudioStream* stream);
aaudio_sharing_mode_t AAudioStream_getSharingMode(AAudioStream* stream);
aaudio_performance_mode_t AAudioStream_getPerformanceMode(AAudioStream* stream);
aaudio_direction_t AAudioStream_getDirection(AAudioStream* stream);
// If the builder left the usage at 0, the host reports MEDIA. The content type likewise falls back
// to MUSIC and the input preset to VOICE_RECOGNITION.
aaudio_usage_t AAudioStream_getUsage(AAudioStream* stream);
aaudio_content_type_t AAudioStream_getContentType(AAudioStream* stream);
aaudio_input_preset_t AAudioStream_getInputPreset(AAudioStream* stream);
int64_t AAudioStream_getFramesWritten(AAudioStream* stream);
int64_t AAudioStream_getFramesRead(AAudioStream* stream);
// The host accepts only CLOCK_MONOTONIC and CLOCK_BOOTTIME, needs both output pointers, and
// answers only for a started stream. The outputs are left unwritten on an error.
aaudio_result_t AAudioStream_getTimestamp(AAudioStream* stream, clockid_t clockid,
                                          int64_t* framePosition, int64_t* timeNanoseconds);

#ifdef __cplusplus
}
#endif

#endif /* AAUDIO_AAUDIO_H */
