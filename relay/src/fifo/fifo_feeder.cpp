// SPDX-License-Identifier: MIT
// Set-up of the microphone FIFO feeder at process start.
#include "fifo/fifo_feeder.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "mic/mic.h"
#include "log/relay_log.h"

namespace relay {

namespace {

// Builds the feeder record, opens the shared microphone if it is not open yet, publishes the
// record in mic_state and starts the detached thread that drains it. Failures are logged, not
// returned; if only the microphone fails to open, the thread is started all the same. The test
// shutdown stops the thread, then unpublishes the record, then frees it.
constexpr useconds_t SHUTDOWN_POLL_US = 1000;

void free_feeder(fifo_feeder* f) {
    std::free(f->buffer);
    delete f;
}

}  // namespace

void fifo_feeder_setup(const char* path) {
    auto* f = new (std::nothrow) fifo_feeder;
    if (!f) {
        relay_log("mic-fifo: disabled");
        return;
    }
    std::strncpy(f->path, path, sizeof f->path - 1);
    f->fd = -1;
    f->buffer = static_cast<int16_t*>(std::calloc(FIFO_BUFFER_SAMPLES, sizeof(int16_t)));
    if (!f->buffer) {
        delete f;
        relay_log("mic-fifo: disabled");
        return;
    }
    struct stat st;
    // A path that does not exist passes, since the FIFO may be created later; the thread checks
    // the type again on each open.
    if (stat(f->path, &st) == 0 && !S_ISFIFO(st.st_mode)) {
        relay_log("mic-fifo: %s exists and is not a FIFO", f->path);
        free_feeder(f);
        relay_log("mic-fifo: disabled");
        return;
    }

    aaudio_result_t opened = AAUDIO_OK;
    pthread_mutex_lock(&mic_state.lock);
    // A microphone that is already open is shared as it stands. The lock makes this check and the
    // open one step for others that take it.
    if (mic_state.opened == 0) {
        mic_state.perf_mode.store(AAUDIO_PERFORMANCE_MODE_LOW_LATENCY, std::memory_order_relaxed);
        AAudioStream* stream = nullptr;
        opened = mic_open(&stream);
        if (opened == AAUDIO_OK) {
            mic_state.stream.store(stream, std::memory_order_release);
            mic_adopt_format(stream);
            mic_state.opened = 1;
        }
    }
    mic_state.fifo.store(f, std::memory_order_release);
    pthread_mutex_unlock(&mic_state.lock);
    if (opened != AAUDIO_OK) {
        relay_log("mic-fifo: mic would not open (%d) - is RECORD_AUDIO granted to this uid?", opened);
    }

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int created = pthread_create(&f->thread, &attr, fifo_feeder_thread, f);
    pthread_attr_destroy(&attr);
    if (created != 0) {
        // Stays published; without a thread it never takes a consumer, so the
        // resampling step stays idle.
        relay_log("mic-fifo: thread failed");
        relay_log("mic-fifo: disabled");
        return;
    }
    // Set only once a thread exists, so the shutdown does not wait for a thread_stopped that
    // nobody would store.
    f->thread_started.store(1, std::memory_order_release);
    relay_log("mic-fifo: will write s16le %d Hz mono to %s once a reader creates and opens it"
              " (module-pipe-source file=%s format=s16le rate=%d channels=1)",
              FIFO_RATE, f->path, f->path, FIFO_RATE);
}

void fifo_feeder_shutdown_for_test() {
    fifo_feeder* f = mic_state.fifo.load(std::memory_order_acquire);
    if (!f) return;
    f->stop_requested.store(1, std::memory_order_release);
    // A futex wait about to start with the old value returns at once; one already under way ends
    // with its 20 ms slice. A thread asleep between open retries sees the request only after up to
    // 500 ms.
    f->wake_seq.fetch_add(1, std::memory_order_release);
    // A thread that was created runs until it has seen the request.
    while (f->thread_started.load(std::memory_order_acquire) && !f->thread_stopped.load(std::memory_order_acquire)) {
        usleep(SHUTDOWN_POLL_US);
    }
    pthread_mutex_lock(&mic_state.lock);
    mic_state.fifo.store(nullptr, std::memory_order_release);
    pthread_mutex_unlock(&mic_state.lock);
    free_feeder(f);
}

}  // namespace relay
