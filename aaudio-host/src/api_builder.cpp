// SPDX-License-Identifier: MIT
// AAudio_createStreamBuilder, the AAudioStreamBuilder_* setters, open and delete.
#include "c_api_guard.h"
#include "registry.h"
#include "stream.h"
#include "stream_lifecycle.h"

#include <aaudio/AAudio.h>

#include <new>

using aaudio_host::detail::Builder;
using aaudio_host::detail::BuilderRequest;

namespace {

// Turns a handle into its settings, or null when the handle is null or its tag does not match. The
// setters and openStream share this check.
BuilderRequest* req_of(AAudioStreamBuilder* b) {
    return (b && b->magic == aaudio_host::detail::kBuilderMagic) ? &b->req : nullptr;
}

}  // namespace

extern "C" {

// The function-try-block keeps C++ exceptions from crossing the C boundary and turns them into a
// result code.
aaudio_result_t AAudio_createStreamBuilder(AAudioStreamBuilder** builder) try {
    aaudio_host::detail::on_first_use();
    if (!builder) return AAUDIO_ERROR_NULL;
    *builder = new (std::nothrow) Builder;
    // The nothrow new yields null when memory runs out, so that case is reported here and not
    // through the catch block.
    return *builder ? AAUDIO_OK : AAUDIO_ERROR_NO_MEMORY;
} catch (...) {
    return aaudio_host::detail::result_of_exception(__func__);
}

// Generates one setter per field. A bad handle is ignored, since a void function cannot report it,
// and the value is stored without a range check.
#define SETTER(name, type, field)                                  \
    void AAudioStreamBuilder_##name(AAudioStreamBuilder* b, type v) try { \
        if (BuilderRequest* r = req_of(b)) r->field = v;           \
    } catch (...) {                                                \
    }

// setChannelCount and setSamplesPerFrame both write channels, so 2 through one and then 1 through
// the other leaves 1.
SETTER(setDeviceId, int32_t, device_id)
SETTER(setSampleRate, int32_t, sample_rate)
SETTER(setChannelCount, int32_t, channels)
SETTER(setSamplesPerFrame, int32_t, channels)
SETTER(setFormat, aaudio_format_t, format)
SETTER(setSharingMode, aaudio_sharing_mode_t, sharing)
SETTER(setDirection, aaudio_direction_t, direction)
SETTER(setBufferCapacityInFrames, int32_t, capacity)
SETTER(setPerformanceMode, aaudio_performance_mode_t, perf)
SETTER(setUsage, aaudio_usage_t, usage)
SETTER(setContentType, aaudio_content_type_t, content_type)
SETTER(setInputPreset, aaudio_input_preset_t, input_preset)
SETTER(setFramesPerDataCallback, int32_t, frames_per_callback)
#undef SETTER

void AAudioStreamBuilder_setDataCallback(AAudioStreamBuilder* b, AAudioStream_dataCallback cb,
                                         void* user) try {
    if (BuilderRequest* r = req_of(b)) {
        // Callback and user pointer are replaced together, so a second call never pairs a new
        // function with the old pointer. A null cb removes the earlier callback.
        r->data_cb = cb;
        r->data_user = user;
    }
} catch (...) {
}

void AAudioStreamBuilder_setErrorCallback(AAudioStreamBuilder* b, AAudioStream_errorCallback cb,
                                          void* user) try {
    if (BuilderRequest* r = req_of(b)) {
        r->error_cb = cb;
        r->error_user = user;
    }
} catch (...) {
}

aaudio_result_t AAudioStreamBuilder_openStream(AAudioStreamBuilder* b, AAudioStream** stream) try {
    // Cleared before anything can fail or throw, so the caller does not keep a stale pointer after
    // an error.
    if (stream) *stream = nullptr;
    // Runs ahead of the argument checks, so even a call that is then rejected counts as first use.
    aaudio_host::detail::on_first_use();
    if (!stream) return AAUDIO_ERROR_NULL;
    BuilderRequest* r = req_of(b);
    // A wrong tag gives AAUDIO_ERROR_NULL here just as a null builder does, whereas delete tells
    // the two apart.
    if (!r) return AAUDIO_ERROR_NULL;
    return aaudio_host::detail::open_stream(*r, stream);
} catch (...) {
    return aaudio_host::detail::result_of_exception(__func__);
}

aaudio_result_t AAudioStreamBuilder_delete(AAudioStreamBuilder* b) try {
    if (!b) return AAUDIO_ERROR_NULL;
    // Must precede the delete, so that a pointer to some other kind of object is refused and not
    // freed as a Builder.
    if (b->magic != aaudio_host::detail::kBuilderMagic) return AAUDIO_ERROR_INVALID_HANDLE;
    b->magic = 0;
    delete b;
    return AAUDIO_OK;
} catch (...) {
    return aaudio_host::detail::result_of_exception(__func__);
}

}  // extern "C"
