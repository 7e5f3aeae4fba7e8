// SPDX-License-Identifier: MIT
// The process-wide record of the shared microphone.
//
// Who owns which word:
//  - lock (the mic lock): guards perf_mode, opened, running, consumers, the
//    replacement of stream and the publication of fifo.
//  - request_lock: serialises every decision to start or stop the capture
//    stream with the request itself, and the close of a replaced stream. Held
//    by mic_consumers_adjust for its whole run and by the reopen worker from
//    the swap to the close of the old stream. Never held by a callback.
//    Lock order: request_lock, then the mic lock, then client_list_lock.
//  - stream: stored with release (first open under the mic lock, the reopen
//    worker's swap under both locks); the callbacks load it with acquire.
//  - rate, channels, format: written by mic_adopt_format with the mic lock and
//    client_list_lock held; the capture callback reads them under
//    client_list_lock together with a check that its stream is still current,
//    so it never pairs one stream's buffer with another stream's format.
//  - reopen: the reopen worker's hand-off (reopen_handoff.h);
//    reopen_failures: the worker's count of opens that gave no stream, relaxed.
//  - producer: the producer token of the in rings and the FIFO buffer
//    (core/callback_token.h): only the capture callback holding it writes
//    them, and only a callback of the current stream takes it.
//  - callbacks: capture callbacks accepted, relaxed; written by the holder
//    of `producer`.
#pragma once

#include <aaudio/AAudio.h>
#include <atomic>
#include <cstdint>
#include <pthread.h>

#include "core/callback_token.h"
#include "core/reopen_handoff.h"

namespace relay {

struct fifo_feeder;

struct mic_state_t {
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_t request_lock = PTHREAD_MUTEX_INITIALIZER;

    std::atomic<AAudioStream*> stream{nullptr};
    std::atomic<int32_t> rate{0};      // Hz; 48000 when the stream reported < 1
    std::atomic<int32_t> channels{0};  // samples per frame; 2 when the stream reported < 1
    std::atomic<int32_t> format{0};    // AAudio format code as reported; PCM_I16 = 16-bit, else float
    std::atomic<int32_t> perf_mode{0}; // mode of the next open; fixed once opened is 1

    int32_t opened = 0;     // 1 once an open by attach or the FIFO set-up succeeded
    int32_t running = 0;    // 1 while the relay regards the stream as started
    int32_t consumers = 0;  // never below 0

    // The reopen worker's hand-off (see reopen_handoff.h); reopen.threads
    // lets a test wait until no worker is left before it resets the state.
    reopen_handoff reopen;
    std::atomic<uint32_t> reopen_failures{0};

    // The capture callback that writes the in rings and the FIFO buffer now
    // (callback_token.h): a replaced stream's callback may still be running.
    callback_token producer;
    std::atomic<uint32_t> callbacks{0};

    std::atomic<fifo_feeder*> fifo{nullptr};  // set once at start (release), never freed
};

extern mic_state_t mic_state;

// Tests only: cancels a reopen worker that is retrying, waits until none is
// left, then zeroes every field (the stream handle is forgotten, not closed;
// fifo is forgotten too).
/* tests only */
void mic_state_reset_for_test();

}  // namespace relay
