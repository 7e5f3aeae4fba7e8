// SPDX-License-Identifier: MIT
// The shared microphone: one AAudio capture stream for every client that asked
// for it (and the FIFO feeder), started while it has consumers.
#pragma once

#include <aaudio/AAudio.h>
#include <cstdint>

#include "mic/mic_state.h"
#include "clients/relay_client.h"

namespace relay {

// Builds and opens a capture stream (48 kHz float stereo asked for, shared,
// voice-communication preset, mic_state.perf_mode) with the two capture
// callbacks, logs what was granted and stores the handle at *out. Not
// started. 0 or a negative AAudio result. The caller has set perf_mode.
/* client worker, main thread, reopen worker */
aaudio_result_t mic_open(AAudioStream** out);

// Takes the stream's rate, channel count and format into mic_state and
// rewrites the rate of every in ring. Caller holds the mic lock and has
// already made `stream` the current one (or it is not started yet).
/* client worker, main thread, reopen worker */
void mic_adopt_format(AAudioStream* stream);

// Handshake step for a client whose hello set `mic`: gives the client an in
// ring (in_ring, in_ring_fd, in_ring_capacity set; *rate = the capture rate)
// and returns true, or returns false when no microphone can be given.
// Takes no consumer.
/* client worker */
bool mic_attach(relay_client* c, int32_t* rate);

// Counts one consumer in (+1) or out (-1), starting or stopping capture.
// `who` names the consumer in the log, escaped already (a client's
// shown_name). Never called with a client's lock held.
/* client worker, fifo feeder */
void mic_consumers_adjust(int32_t delta, const char* who);

// AAudio's capture data callback: the block into every in ring, then into the
// FIFO resampler, by the callback holding mic_state.producer (only the current
// stream's takes it; without it the block is dropped). Holds client_list_lock
// for the copying, nothing else.
/* data callback */
aaudio_data_callback_result_t capture_callback(AAudioStream* stream, void* user, void* audio, int32_t frames);

// AAudio's capture error callback: starts the reopen worker for fatal errors
// of the current stream.
/* error callback */
void capture_error_callback(AAudioStream* stream, void* user, aaudio_result_t error);

// Body of the detached reopen thread: as the output side's, retries while the
// old capture stream is gone.
/* reopen worker */
void* mic_reopen_worker(void* unused);

}  // namespace relay
