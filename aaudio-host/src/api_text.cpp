// SPDX-License-Identifier: MIT
// AAudio_convertResultToText and AAudio_convertStreamStateToText.
#include <aaudio/AAudio.h>

extern "C" {

// Turns AAudio result codes and stream states into the names of their constants, for logs and
// messages. Both functions are a switch that yields a string literal, so the caller gets static
// text that stays valid and must not be freed. Unlisted values get a fixed sentence instead of a
// null pointer.
const char* AAudio_convertResultToText(aaudio_result_t r) try {
    switch (r) {
// The # operator quotes the argument as written, so CASE(AAUDIO_OK) becomes case AAUDIO_OK: return
// "AAUDIO_OK"; and name and text cannot drift apart.
#define CASE(x) case x: return #x;
        CASE(AAUDIO_OK)
        CASE(AAUDIO_ERROR_DISCONNECTED)
        CASE(AAUDIO_ERROR_ILLEGAL_ARGUMENT)
        CASE(AAUDIO_ERROR_INTERNAL)
        CASE(AAUDIO_ERROR_INVALID_STATE)
        CASE(AAUDIO_ERROR_INVALID_HANDLE)
        CASE(AAUDIO_ERROR_UNIMPLEMENTED)
        CASE(AAUDIO_ERROR_UNAVAILABLE)
        CASE(AAUDIO_ERROR_NO_FREE_HANDLES)
        CASE(AAUDIO_ERROR_NO_MEMORY)
        CASE(AAUDIO_ERROR_NULL)
        CASE(AAUDIO_ERROR_TIMEOUT)
        CASE(AAUDIO_ERROR_WOULD_BLOCK)
        CASE(AAUDIO_ERROR_INVALID_FORMAT)
        CASE(AAUDIO_ERROR_OUT_OF_RANGE)
        CASE(AAUDIO_ERROR_NO_SERVICE)
        CASE(AAUDIO_ERROR_INVALID_RATE)
#undef CASE
    }
    // With no default label, a value without a case leaves the switch and ends here.
    return "Unrecognized AAudio error.";
} catch (...) {
    return "Unrecognized AAudio error.";
}

const char* AAudio_convertStreamStateToText(aaudio_stream_state_t s) try {
    switch (s) {
#define CASE(x) case x: return #x;
        CASE(AAUDIO_STREAM_STATE_UNINITIALIZED)
        CASE(AAUDIO_STREAM_STATE_UNKNOWN)
        CASE(AAUDIO_STREAM_STATE_OPEN)
        CASE(AAUDIO_STREAM_STATE_STARTING)
        CASE(AAUDIO_STREAM_STATE_STARTED)
        CASE(AAUDIO_STREAM_STATE_PAUSING)
        CASE(AAUDIO_STREAM_STATE_PAUSED)
        CASE(AAUDIO_STREAM_STATE_FLUSHING)
        CASE(AAUDIO_STREAM_STATE_FLUSHED)
        CASE(AAUDIO_STREAM_STATE_STOPPING)
        CASE(AAUDIO_STREAM_STATE_STOPPED)
        CASE(AAUDIO_STREAM_STATE_CLOSING)
        CASE(AAUDIO_STREAM_STATE_CLOSED)
        CASE(AAUDIO_STREAM_STATE_DISCONNECTED)
#undef CASE
    }
    return "Unrecognized AAudio state.";
} catch (...) {
    return "Unrecognized AAudio state.";
}

}  // extern "C"
