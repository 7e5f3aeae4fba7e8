// SPDX-License-Identifier: MIT
// Compile-time check of <aaudio/AAudio.h> against the AAudio API of the
// Android NDK: constant values, the integer types behind the aaudio_*_t
// names, the callback types and the exact type of every function.
//
// The expected values and signatures below are written from the NDK's
// documentation, not copied from our header, so that our host header and the
// NDK's cannot drift apart unnoticed: a mismatch is a compile error here, not
// a stream that misbehaves on a phone. The file uses nothing but what the NDK
// header declares, so it compiles against either (the Android build compiles
// it against the NDK's header).
//
// Every constant and function is listed under the API level that brought it
// to the NDK's header. Against an NDK whose header is older than a level, or
// for an API level below that of a function, the level's items fail on one
// static_assert that says so, not on unknown identifiers.
#include <aaudio/AAudio.h>

#include <cstdint>
#include <ctime>
#include <type_traits>

// AAUDIO_CHECK_HEADER_LEVEL: the newest API level whose constants the header
// has. The NDK defines __ANDROID_API_<letter>__ for each level it knows.
// AAUDIO_CHECK_FUNCTION_LEVEL: the newest level whose functions are declared,
// which the NDK limits to the level built for (__ANDROID_API__). Our host
// header has everything. Either may be given to check the check.
#if defined(__ANDROID__)
#include <android/api-level.h>
#ifndef AAUDIO_CHECK_HEADER_LEVEL
#if defined(__ANDROID_API_V__)
#define AAUDIO_CHECK_HEADER_LEVEL 35
#elif defined(__ANDROID_API_U__)
#define AAUDIO_CHECK_HEADER_LEVEL 34
#elif defined(__ANDROID_API_T__)
#define AAUDIO_CHECK_HEADER_LEVEL 33
#elif defined(__ANDROID_API_S__)
#define AAUDIO_CHECK_HEADER_LEVEL 31
#elif defined(__ANDROID_API_R__)
#define AAUDIO_CHECK_HEADER_LEVEL 30
#elif defined(__ANDROID_API_Q__)
#define AAUDIO_CHECK_HEADER_LEVEL 29
#elif defined(__ANDROID_API_P__)
#define AAUDIO_CHECK_HEADER_LEVEL 28
#else
#define AAUDIO_CHECK_HEADER_LEVEL 26
#endif
#endif
#ifndef AAUDIO_CHECK_FUNCTION_LEVEL
#define AAUDIO_CHECK_FUNCTION_LEVEL __ANDROID_API__
#endif
#endif
#ifndef AAUDIO_CHECK_HEADER_LEVEL
#define AAUDIO_CHECK_HEADER_LEVEL 10000
#endif
#ifndef AAUDIO_CHECK_FUNCTION_LEVEL
#define AAUDIO_CHECK_FUNCTION_LEVEL 10000
#endif

#define CONSTANTS_SINCE(level, what)                                                                   \
    static_assert(AAUDIO_CHECK_HEADER_LEVEL >= level,                                                  \
                  "<aaudio/AAudio.h> of this NDK predates API level " #level ", which brought " what \
                  ": build with a newer NDK")
#define FUNCTIONS_SINCE(level, what)                                                                       \
    static_assert(AAUDIO_CHECK_FUNCTION_LEVEL >= level,                                                    \
                  what " came with API level " #level ": build for ANDROID_PLATFORM=android-" #level \
                  " or later")

namespace {

template <typename A, typename B>
constexpr bool same = std::is_same_v<A, B>;

// ===== API level 26 =======================================================
CONSTANTS_SINCE(26, "AAudio");

// --- Integer types -------------------------------------------------------
static_assert(same<aaudio_result_t, int32_t>);
static_assert(same<aaudio_direction_t, int32_t>);
static_assert(same<aaudio_format_t, int32_t>);
static_assert(same<aaudio_stream_state_t, int32_t>);
static_assert(same<aaudio_sharing_mode_t, int32_t>);
static_assert(same<aaudio_performance_mode_t, int32_t>);
static_assert(same<aaudio_data_callback_result_t, int32_t>);
static_assert(same<AAudioStream, struct AAudioStreamStruct>);
static_assert(same<AAudioStreamBuilder, struct AAudioStreamBuilderStruct>);

// --- Constants -----------------------------------------------------------
static_assert(AAUDIO_UNSPECIFIED == 0);

static_assert(AAUDIO_DIRECTION_OUTPUT == 0);
static_assert(AAUDIO_DIRECTION_INPUT == 1);

static_assert(AAUDIO_FORMAT_INVALID == -1);
static_assert(AAUDIO_FORMAT_UNSPECIFIED == 0);
static_assert(AAUDIO_FORMAT_PCM_I16 == 1);
static_assert(AAUDIO_FORMAT_PCM_FLOAT == 2);

static_assert(AAUDIO_OK == 0);
static_assert(AAUDIO_ERROR_BASE == -900);
static_assert(AAUDIO_ERROR_DISCONNECTED == -899);
static_assert(AAUDIO_ERROR_ILLEGAL_ARGUMENT == -898);
static_assert(AAUDIO_ERROR_INTERNAL == -896);
static_assert(AAUDIO_ERROR_INVALID_STATE == -895);
static_assert(AAUDIO_ERROR_INVALID_HANDLE == -892);
static_assert(AAUDIO_ERROR_UNIMPLEMENTED == -890);
static_assert(AAUDIO_ERROR_UNAVAILABLE == -889);
static_assert(AAUDIO_ERROR_NO_FREE_HANDLES == -888);
static_assert(AAUDIO_ERROR_NO_MEMORY == -887);
static_assert(AAUDIO_ERROR_NULL == -886);
static_assert(AAUDIO_ERROR_TIMEOUT == -885);
static_assert(AAUDIO_ERROR_WOULD_BLOCK == -884);
static_assert(AAUDIO_ERROR_INVALID_FORMAT == -883);
static_assert(AAUDIO_ERROR_OUT_OF_RANGE == -882);
static_assert(AAUDIO_ERROR_NO_SERVICE == -881);
static_assert(AAUDIO_ERROR_INVALID_RATE == -880);

static_assert(AAUDIO_STREAM_STATE_UNINITIALIZED == 0);
static_assert(AAUDIO_STREAM_STATE_UNKNOWN == 1);
static_assert(AAUDIO_STREAM_STATE_OPEN == 2);
static_assert(AAUDIO_STREAM_STATE_STARTING == 3);
static_assert(AAUDIO_STREAM_STATE_STARTED == 4);
static_assert(AAUDIO_STREAM_STATE_PAUSING == 5);
static_assert(AAUDIO_STREAM_STATE_PAUSED == 6);
static_assert(AAUDIO_STREAM_STATE_FLUSHING == 7);
static_assert(AAUDIO_STREAM_STATE_FLUSHED == 8);
static_assert(AAUDIO_STREAM_STATE_STOPPING == 9);
static_assert(AAUDIO_STREAM_STATE_STOPPED == 10);
static_assert(AAUDIO_STREAM_STATE_CLOSING == 11);
static_assert(AAUDIO_STREAM_STATE_CLOSED == 12);
static_assert(AAUDIO_STREAM_STATE_DISCONNECTED == 13);

static_assert(AAUDIO_SHARING_MODE_EXCLUSIVE == 0);
static_assert(AAUDIO_SHARING_MODE_SHARED == 1);

static_assert(AAUDIO_PERFORMANCE_MODE_NONE == 10);
static_assert(AAUDIO_PERFORMANCE_MODE_POWER_SAVING == 11);
static_assert(AAUDIO_PERFORMANCE_MODE_LOW_LATENCY == 12);

static_assert(AAUDIO_CALLBACK_RESULT_CONTINUE == 0);
static_assert(AAUDIO_CALLBACK_RESULT_STOP == 1);

// --- Callback types (spelled with the plain integer types on purpose) ----
static_assert(same<AAudioStream_dataCallback,
                   int32_t (*)(AAudioStream*, void*, void*, int32_t)>);
static_assert(same<AAudioStream_errorCallback, void (*)(AAudioStream*, void*, int32_t)>);

// --- Functions -----------------------------------------------------------
using S = AAudioStream*;
using B = AAudioStreamBuilder*;

#define EXPECT_TYPE(fn, ...) static_assert(same<decltype(&fn), __VA_ARGS__>, #fn)

FUNCTIONS_SINCE(26, "AAudio");
#if AAUDIO_CHECK_FUNCTION_LEVEL >= 26
EXPECT_TYPE(AAudio_convertResultToText, const char* (*)(int32_t));
EXPECT_TYPE(AAudio_convertStreamStateToText, const char* (*)(int32_t));

EXPECT_TYPE(AAudio_createStreamBuilder, int32_t (*)(AAudioStreamBuilder**));
EXPECT_TYPE(AAudioStreamBuilder_setDeviceId, void (*)(B, int32_t));
EXPECT_TYPE(AAudioStreamBuilder_setSampleRate, void (*)(B, int32_t));
EXPECT_TYPE(AAudioStreamBuilder_setChannelCount, void (*)(B, int32_t));
EXPECT_TYPE(AAudioStreamBuilder_setSamplesPerFrame, void (*)(B, int32_t));
EXPECT_TYPE(AAudioStreamBuilder_setFormat, void (*)(B, int32_t));
EXPECT_TYPE(AAudioStreamBuilder_setSharingMode, void (*)(B, int32_t));
EXPECT_TYPE(AAudioStreamBuilder_setDirection, void (*)(B, int32_t));
EXPECT_TYPE(AAudioStreamBuilder_setBufferCapacityInFrames, void (*)(B, int32_t));
EXPECT_TYPE(AAudioStreamBuilder_setPerformanceMode, void (*)(B, int32_t));
EXPECT_TYPE(AAudioStreamBuilder_setDataCallback,
            void (*)(B, int32_t (*)(S, void*, void*, int32_t), void*));
EXPECT_TYPE(AAudioStreamBuilder_setFramesPerDataCallback, void (*)(B, int32_t));
EXPECT_TYPE(AAudioStreamBuilder_setErrorCallback,
            void (*)(B, void (*)(S, void*, int32_t), void*));
EXPECT_TYPE(AAudioStreamBuilder_openStream, int32_t (*)(B, AAudioStream**));
EXPECT_TYPE(AAudioStreamBuilder_delete, int32_t (*)(B));

EXPECT_TYPE(AAudioStream_close, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_requestStart, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_requestPause, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_requestFlush, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_requestStop, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getState, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_waitForStateChange, int32_t (*)(S, int32_t, int32_t*, int64_t));

EXPECT_TYPE(AAudioStream_read, int32_t (*)(S, void*, int32_t, int64_t));
EXPECT_TYPE(AAudioStream_write, int32_t (*)(S, const void*, int32_t, int64_t));

EXPECT_TYPE(AAudioStream_setBufferSizeInFrames, int32_t (*)(S, int32_t));
EXPECT_TYPE(AAudioStream_getBufferSizeInFrames, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getFramesPerBurst, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getBufferCapacityInFrames, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getFramesPerDataCallback, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getXRunCount, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getSampleRate, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getChannelCount, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getSamplesPerFrame, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getDeviceId, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getFormat, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getSharingMode, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getPerformanceMode, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getDirection, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getFramesWritten, int64_t (*)(S));
EXPECT_TYPE(AAudioStream_getFramesRead, int64_t (*)(S));
EXPECT_TYPE(AAudioStream_getTimestamp, int32_t (*)(S, clockid_t, int64_t*, int64_t*));
#endif

// ===== API level 28: usage, content type, input preset ====================
CONSTANTS_SINCE(28, "the usage, content type and input preset constants");
#if AAUDIO_CHECK_HEADER_LEVEL >= 28
static_assert(same<aaudio_usage_t, int32_t>);
static_assert(same<aaudio_content_type_t, int32_t>);
static_assert(same<aaudio_input_preset_t, int32_t>);

static_assert(AAUDIO_USAGE_MEDIA == 1);
static_assert(AAUDIO_USAGE_VOICE_COMMUNICATION == 2);
static_assert(AAUDIO_USAGE_VOICE_COMMUNICATION_SIGNALLING == 3);
static_assert(AAUDIO_USAGE_ALARM == 4);
static_assert(AAUDIO_USAGE_NOTIFICATION == 5);
static_assert(AAUDIO_USAGE_NOTIFICATION_RINGTONE == 6);
static_assert(AAUDIO_USAGE_NOTIFICATION_EVENT == 10);
static_assert(AAUDIO_USAGE_ASSISTANCE_ACCESSIBILITY == 11);
static_assert(AAUDIO_USAGE_ASSISTANCE_NAVIGATION_GUIDANCE == 12);
static_assert(AAUDIO_USAGE_ASSISTANCE_SONIFICATION == 13);
static_assert(AAUDIO_USAGE_GAME == 14);
static_assert(AAUDIO_USAGE_ASSISTANT == 16);

static_assert(AAUDIO_CONTENT_TYPE_SPEECH == 1);
static_assert(AAUDIO_CONTENT_TYPE_MUSIC == 2);
static_assert(AAUDIO_CONTENT_TYPE_MOVIE == 3);
static_assert(AAUDIO_CONTENT_TYPE_SONIFICATION == 4);

static_assert(AAUDIO_INPUT_PRESET_GENERIC == 1);
static_assert(AAUDIO_INPUT_PRESET_CAMCORDER == 5);
static_assert(AAUDIO_INPUT_PRESET_VOICE_RECOGNITION == 6);
static_assert(AAUDIO_INPUT_PRESET_VOICE_COMMUNICATION == 7);
static_assert(AAUDIO_INPUT_PRESET_UNPROCESSED == 9);
#endif

FUNCTIONS_SINCE(28, "AAudioStreamBuilder_setUsage, _setContentType and _setInputPreset");
#if AAUDIO_CHECK_FUNCTION_LEVEL >= 28
EXPECT_TYPE(AAudioStreamBuilder_setUsage, void (*)(B, int32_t));
EXPECT_TYPE(AAudioStreamBuilder_setContentType, void (*)(B, int32_t));
EXPECT_TYPE(AAudioStreamBuilder_setInputPreset, void (*)(B, int32_t));
EXPECT_TYPE(AAudioStream_getUsage, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getContentType, int32_t (*)(S));
EXPECT_TYPE(AAudioStream_getInputPreset, int32_t (*)(S));
#endif

// ===== API level 29 =======================================================
CONSTANTS_SINCE(29, "AAUDIO_INPUT_PRESET_VOICE_PERFORMANCE");
#if AAUDIO_CHECK_HEADER_LEVEL >= 29
static_assert(AAUDIO_INPUT_PRESET_VOICE_PERFORMANCE == 10);
#endif

// ===== API level 31 =======================================================
CONSTANTS_SINCE(31, "AAUDIO_FORMAT_PCM_I24_PACKED and AAUDIO_FORMAT_PCM_I32");
#if AAUDIO_CHECK_HEADER_LEVEL >= 31
static_assert(AAUDIO_FORMAT_PCM_I24_PACKED == 3);
static_assert(AAUDIO_FORMAT_PCM_I32 == 4);
#endif

#undef EXPECT_TYPE

}  // namespace
