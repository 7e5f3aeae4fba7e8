// SPDX-License-Identifier: MIT
// Open, start, stop and close, common to both engines.
#pragma once

#include "stream.h"

namespace aaudio_host::detail {

aaudio_result_t open_stream(const BuilderRequest& req, Stream** out);
aaudio_result_t start_stream(Stream* s);
// target: AAUDIO_STREAM_STATE_STOPPED or AAUDIO_STREAM_STATE_PAUSED. Returns
// at once; a data callback that is running finishes on its own.
aaudio_result_t stop_stream(Stream* s, aaudio_stream_state_t target);
aaudio_result_t flush_stream(Stream* s);
// Returns when no data or error callback of the stream runs or will run
// (without waiting when called from the stream's own callback).
aaudio_result_t close_stream(Stream* s);

// After a data callback that began in start generation `gen` returned
// AAUDIO_CALLBACK_RESULT_STOP: the stream stops unless it was restarted since.
void stop_after_callback(Stream* s, uint64_t gen);

// Frees what the stream owns beyond its record (WAV sink, capture, scratch).
void release_stream_resources(Stream* s);

// Codes with which the platform reports a stream that is gone (device
// unplugged, route change, audio service restarted or stuck): the ones a
// caller has to answer by replacing the stream.
bool is_dead_stream_error(aaudio_result_t code);

// The stream's device is gone: the state becomes AAUDIO_STREAM_STATE_DISCONNECTED
// for good, the real-time engine makes no further data callback (one already
// running finishes), a start fails with AAUDIO_ERROR_DISCONNECTED, a stop
// changes nothing, and only close is of use. No effect once closing.
void disconnect_stream(Stream* s);

}  // namespace aaudio_host::detail
