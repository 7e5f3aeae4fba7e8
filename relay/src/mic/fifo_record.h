// SPDX-License-Identifier: MIT
// The microphone FIFO feeder's record: the buffer that the capture callback's
// resampling step (fifo_resampler.h) fills and the feeder thread (fifo/)
// drains, and the state the two share. It lives beside the capture
// callback, which writes it.
//
// Who owns which word of the record:
//  - path, thread: written by the set-up before the record is published.
//  - fd, and the feeder thread's own stall state: the feeder thread alone.
//  - buffer: a single-producer single-consumer ring of int16 samples. The
//    resampling step (the capture callback holding mic_state.producer: one
//    at a time, even while a replaced stream still calls back) writes the
//    slots at and after write_pos and publishes write_pos (release); the
//    feeder thread reads the slots before write_pos and publishes read_pos
//    (release). Each loads the other's position with acquire.
//  - mic_held: written by the feeder thread only; the step runs only while it
//    reads 1 (acquire).
//  - in_step: 1 while a step runs past its mic_held check (capture thread,
//    seq_cst). Taking the consumer waits for it to be 0, so a step that began
//    before the consumer was last released cannot publish its stale samples
//    after the buffer was emptied for the new reader.
//  - pos, last_left, last_right: the step's alone (its producer token's). When the thread takes the
//    consumer it does not write pos itself (a step could be running at that
//    moment); it raises `restart`, and the next step starts from pos 0.0.
//  - wake_seq: futex word (process-private); the step increments it (release)
//    and wakes every waiter after each block, the thread sleeps on it.
//  - reader_state, bytes_written: the feeder thread's, published for the
//    status socket (relaxed). dropped_samples: the step's, samples it had no
//    room for (relaxed).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <pthread.h>

namespace relay {

inline constexpr int32_t FIFO_RATE = 48000;             // samples per second, mono
inline constexpr uint32_t FIFO_BUFFER_SAMPLES = 96000;  // 2 s
inline constexpr uint32_t FIFO_CHUNK_SAMPLES = 480;     // one write: 960 bytes, 10 ms
inline constexpr size_t FIFO_PATH_BYTES = 512;

// What the feeder thread is doing, as the status socket shows it.
enum fifo_reader_state : int32_t {
    FIFO_NO_READER = 0,  // waiting for a reader to open the FIFO
    FIFO_DRAINING = 1,   // a reader takes what is written
    FIFO_STALLED = 2,    // the reader stopped taking; probed with silence
};

struct fifo_feeder {
    char path[FIFO_PATH_BYTES] = {};
    int32_t fd = -1;
    std::atomic<int32_t> mic_held{0};
    pthread_t thread{};
    int16_t* buffer = nullptr;  // FIFO_BUFFER_SAMPLES slots; sample k in slot k % FIFO_BUFFER_SAMPLES
    std::atomic<uint32_t> write_pos{0};
    std::atomic<uint32_t> read_pos{0};
    std::atomic<uint32_t> wake_seq{0};

    double pos = 0.0;  // input frames, from the first frame of the next block; never below -1.0
    float last_left = 0.0f;
    float last_right = 0.0f;
    std::atomic<int32_t> restart{0};
    std::atomic<int32_t> in_step{0};

    std::atomic<int32_t> reader_state{FIFO_NO_READER};
    std::atomic<uint64_t> bytes_written{0};
    std::atomic<uint64_t> dropped_samples{0};

    // Tests only: the thread leaves its loop when asked and says so.
    std::atomic<int32_t> thread_started{0};
    std::atomic<int32_t> stop_requested{0};
    std::atomic<int32_t> thread_stopped{0};
};

}  // namespace relay
