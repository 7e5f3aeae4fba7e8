// SPDX-License-Identifier: MIT
// The FIFO feeder thread: waits for a reader, drains the sample buffer into
// the FIFO in 960-byte writes, and probes a reader that stopped draining.
//
// States: locked out (another relay feeds the FIFO: its lock is retried every
// 500 ms, nothing is opened), waiting (no descriptor; open retried every 500 ms, no consumer),
// draining (consumer held; writes as soon as 480 samples are buffered,
// sleeping at most 20 ms in between), stalled (consumer released; a chunk of
// silence every 250 ms until one is accepted).
#include <bit>
#include <sched.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/clock.h"
#include "fifo/fifo_feeder.h"
#include "fifo/fifo_lock.h"

#include "mic/mic.h"
#include "log/relay_log.h"

namespace relay {

namespace {

static_assert(std::endian::native == std::endian::little, "FIFO samples are written as they lie in memory");

constexpr useconds_t NO_READER_RETRY_US = 500000;
constexpr useconds_t STALL_PROBE_US = 250000;
constexpr long WAIT_SLICE_NS = 20000000;
constexpr int64_t STALL_LIMIT_NS = 2000000000;  // refused for more than this: the reader is not draining
constexpr size_t CHUNK_BYTES = FIFO_CHUNK_SAMPLES * sizeof(int16_t);

struct feeder_thread_state {
    fifo_feeder* f;
    bool reader_stalled = false;
    int64_t stall_since_ns = 0;  // first refused write of the current stall; 0 = none
    bool not_fifo_reported = false;
    bool may_feed = false;  // the FIFO's lock is ours (or cannot be had, which was logged)
    int lock_fd = -1;
    bool locked_out_reported = false;
    int16_t chunk[FIFO_CHUNK_SAMPLES] = {};
};

// True once this relay may feed the FIFO: it holds the lock beside it, or no
// lock can be made there (logged once; the FIFO is fed as before locks).
bool take_fifo_lock(feeder_thread_state* s) {
    if (s->may_feed) return true;
    int err = 0;
    switch (fifo_lock_take(s->f->path, &s->lock_fd, &err)) {
    case fifo_lock_outcome::taken:
        s->may_feed = true;
        break;
    case fifo_lock_outcome::held_elsewhere:
        if (!s->locked_out_reported) relay_log("mic-fifo: %s is fed by another relay - not feeding it", s->f->path);
        s->locked_out_reported = true;
        break;
    case fifo_lock_outcome::no_directory:
        break;  // no FIFO either: as waiting for a reader
    case fifo_lock_outcome::unavailable:
        relay_log("mic-fifo: cannot lock %s (%d) - feeding it without a lock", s->f->path, err);
        s->may_feed = true;
        break;
    }
    return s->may_feed;
}

void take_consumer(fifo_feeder* f) {
    if (f->mic_held.load(std::memory_order_relaxed) != 0) return;
    // A step that passed its mic_held check before the consumer was released
    // may still be writing samples of the previous reader's time; let it
    // publish them first, so that the reset below drops them too.
    while (f->in_step.load(std::memory_order_seq_cst) != 0) sched_yield();
    // Samples buffered before now are dropped; the step restarts at pos 0.0.
    f->read_pos.store(f->write_pos.load(std::memory_order_acquire), std::memory_order_release);
    f->restart.store(1, std::memory_order_release);
    f->mic_held.store(1, std::memory_order_release);
    mic_consumers_adjust(+1, "mic-fifo");
}

void release_consumer(fifo_feeder* f) {
    if (f->mic_held.load(std::memory_order_relaxed) != 1) return;
    f->mic_held.store(0, std::memory_order_seq_cst);  // pairs with the step's in_step/mic_held order
    mic_consumers_adjust(-1, "mic-fifo");
}

void close_reader(feeder_thread_state* s) {
    close(s->f->fd);
    s->f->fd = -1;
    s->reader_stalled = false;
    s->f->reader_state.store(FIFO_NO_READER, std::memory_order_relaxed);
    release_consumer(s->f);
}

// Waiting for a reader. True when a FIFO is open for writing now.
bool open_reader(feeder_thread_state* s) {
    fifo_feeder* f = s->f;
    const int fd = open(f->path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        if (err != ENXIO && err != ENOENT && verbose()) relay_log("mic-fifo: open %s: %s", f->path, strerror(err));
        s->not_fifo_reported = false;
        return false;
    }
    // The set-up checked the path once; it may have been replaced since. A
    // regular file (or anything else) that opens must not be filled with audio.
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        close(fd);
        if (!s->not_fifo_reported) relay_log("mic-fifo: %s is not a FIFO - not writing to it", f->path);
        s->not_fifo_reported = true;
        return false;
    }
    s->not_fifo_reported = false;
    f->fd = fd;
    f->reader_state.store(FIFO_DRAINING, std::memory_order_relaxed);
    relay_log("mic-fifo: reader connected on %s (s16le %d Hz mono)", f->path, FIFO_RATE);
    take_consumer(f);
    s->stall_since_ns = 0;
    return true;
}

// One silence chunk to a stalled reader.
void probe_stalled(feeder_thread_state* s) {
    static const int16_t silence[FIFO_CHUNK_SAMPLES] = {};
    const ssize_t r = write(s->f->fd, silence, CHUNK_BYTES);
    if (r >= 1) {
        s->f->bytes_written.fetch_add(static_cast<uint64_t>(r), std::memory_order_relaxed);
        s->f->reader_state.store(FIFO_DRAINING, std::memory_order_relaxed);
        relay_log("mic-fifo: reader draining again - mic back on");
        take_consumer(s->f);
        s->reader_stalled = false;
        s->stall_since_ns = 0;
    } else if (r == 0 || errno == EINTR || errno == EAGAIN) {
        usleep(STALL_PROBE_US);
    } else {
        relay_log("mic-fifo: reader gone (%d) - waiting for the next one", errno);
        close_reader(s);
    }
}

enum class drain_outcome { wait, again };

// Writes every whole chunk that is buffered.
drain_outcome drain(feeder_thread_state* s) {
    fifo_feeder* f = s->f;
    uint32_t r = f->read_pos.load(std::memory_order_relaxed);  // ours alone
    uint32_t avail = f->write_pos.load(std::memory_order_acquire) - r;
    while (avail >= FIFO_CHUNK_SAMPLES) {
        for (uint32_t k = 0; k < FIFO_CHUNK_SAMPLES; ++k) s->chunk[k] = f->buffer[(r + k) % FIFO_BUFFER_SAMPLES];
        ssize_t written;
        do {
            written = write(f->fd, s->chunk, CHUNK_BYTES);
        } while (written < 0 && errno == EINTR);

        if (written == static_cast<ssize_t>(CHUNK_BYTES)) {
            f->bytes_written.fetch_add(CHUNK_BYTES, std::memory_order_relaxed);
            s->stall_since_ns = 0;
            r += FIFO_CHUNK_SAMPLES;
            f->read_pos.store(r, std::memory_order_release);
            avail -= FIFO_CHUNK_SAMPLES;
            continue;
        }
        if (written < 0 && errno == EAGAIN) {
            const int64_t now = relay_now_ns();
            if (s->stall_since_ns == 0) {
                s->stall_since_ns = now;
                return drain_outcome::wait;
            }
            if (now - s->stall_since_ns <= STALL_LIMIT_NS) return drain_outcome::wait;
            relay_log("mic-fifo: reader not draining - releasing the mic until it does");
            s->reader_stalled = true;
            f->reader_state.store(FIFO_STALLED, std::memory_order_relaxed);
            release_consumer(f);
            return drain_outcome::again;
        }
        relay_log("mic-fifo: write failed (%d) - reader gone", written < 0 ? errno : 0);
        close_reader(s);
        return drain_outcome::again;
    }
    return drain_outcome::wait;
}

void wait_for_samples(fifo_feeder* f, uint32_t seq) {
    const timespec slice{0, WAIT_SLICE_NS};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&f->wake_seq), FUTEX_WAIT_PRIVATE, seq, &slice, nullptr, 0);
}

}  // namespace

void* fifo_feeder_thread(void* arg) {
    feeder_thread_state s{static_cast<fifo_feeder*>(arg)};
    fifo_feeder* f = s.f;
    while (!f->stop_requested.load(std::memory_order_acquire)) {
        if (f->fd < 0) {
            if (!take_fifo_lock(&s) || !open_reader(&s)) usleep(NO_READER_RETRY_US);
            continue;
        }
        if (s.reader_stalled) {
            probe_stalled(&s);
            continue;
        }
        const uint32_t seq = f->wake_seq.load(std::memory_order_acquire);
        if (drain(&s) == drain_outcome::again) continue;
        if (f->fd >= 0) wait_for_samples(f, seq);
    }
    if (f->fd >= 0) close_reader(&s);
    if (s.lock_fd >= 0) close(s.lock_fd);
    f->thread_stopped.store(1, std::memory_order_release);
    return nullptr;
}

}  // namespace relay
