// SPDX-License-Identifier: MIT
// A client's AAudio output stream, one file per calling context:
// output_open.cpp (the control side: overrides, sizing, open and start),
// playback_callback.cpp (the data callback that drains the client's out ring)
// and output_reopen.cpp (the error callback and the reopen worker that
// replaces a failed stream).
//
// Every function in the relay's headers carries a tag naming the threads that
// may call it: /* main thread */, /* accept loop */, /* client worker */,
// /* data callback */, /* error callback */, /* reopen worker */,
// /* supervisor */, /* status session */, /* fifo feeder */, /* any thread */
// or /* tests only */. relay/ARCHITECTURE.md lists the threads.
#pragma once

#include <aaudio/AAudio.h>
#include <atomic>
#include <cstdint>

#include "core/protocol.h"
#include "clients/relay_client.h"

namespace relay {

inline constexpr int32_t FRAMES_PER_MS = RELAY_FRAMES_PER_MS;
inline constexpr int32_t DEFAULT_BUFFER_FRAMES = 576;    // 12 ms
inline constexpr int32_t DEFAULT_CAPACITY_FRAMES = 4800; // 100 ms
inline constexpr int32_t DEFAULT_BURST_FRAMES = 192;
inline constexpr int32_t RING_TARGET_CAP_FRAMES = 4800;

// ms x 48 as the 32-bit product the protocol defines (wraps, never UB).
/* any thread */
inline int32_t ms_to_frames(int32_t ms) {
    return static_cast<int32_t>(static_cast<uint32_t>(ms) * static_cast<uint32_t>(FRAMES_PER_MS));
}

// The device buffer size output_open asks for, before the capacity limit is
// applied by the caller: bf frames exactly when only bf is given, else ms (or
// 12 ms) rounded up to whole bursts; then limited to `capacity`. A result
// below 1 means "set nothing".
/* any thread */
int32_t choose_buffer_frames(int32_t ms, int32_t bf, int32_t burst, int32_t capacity);

// Applies the runtime overrides to the client, opens, sizes and starts an
// output stream, resets the client's stream state and stores the handle at
// `out` (atomic, release). 0 or a negative AAudio result.
// Runs on the client's worker (handshake) or its reopen worker. `quiet`:
// without the line for each stream lost before its start (a reopen worker
// retrying a gone stream's replacement logs once per burst instead).
/* client worker, reopen worker */
aaudio_result_t output_open(relay_client* c, std::atomic<AAudioStream*>* out, bool quiet);
/* client worker, reopen worker */
inline aaudio_result_t output_open(relay_client* c, std::atomic<AAudioStream*>* out) {
    return output_open(c, out, false);
}

// Data callback (AAudio's real-time thread): never blocks, never allocates.
// Drains the out ring only with the client's ring_consumer token, which only
// a callback of the current stream takes (core/callback_token.h); without it
// it plays silence and counts nothing.
/* data callback */
aaudio_data_callback_result_t playback_callback(AAudioStream* stream, void* user, void* audio, int32_t frames);

// Error callback (AAudio's error thread).
/* error callback */
void output_error_callback(AAudioStream* stream, void* user, aaudio_result_t error);

// Asks for the client's stream to be replaced; `reason` (a string literal:
// the status socket keeps the pointer) goes into the log.
// Takes no lock, so the supervisor may call it under client_list_lock.
/* error callback, supervisor */
void output_reopen_request(relay_client* c, const char* reason);

// Body of the detached reopen thread: replaces the stream; when no fresh one
// opens, keeps an old stream that still plays, and retries with a growing
// pause while the old one is gone, until one opens or the client leaves.
/* reopen worker */
void* output_reopen_worker(void* client);

}  // namespace relay
