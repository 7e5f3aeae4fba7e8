// SPDX-License-Identifier: MIT
// The queue is a bounded multi-producer ring of slots (Vyukov's scheme):
// each slot carries a sequence word. A producer claims position p when the
// slot's sequence equals p (compare-and-swap on `tail`), fills the slot and
// publishes it by storing p + 1; the writer takes slot p when its sequence is
// p + 1 and gives it back by storing p + SLOTS. A slot whose sequence is
// behind p is still unread: the queue is full and the producer drops its line.
//
// Who writes what:
//   tail            producers (CAS)
//   head            the writer alone
//   slot contents   the producer that claimed it, before the sequence store
//   written         the writer (release): position up to which lines are out
//   dropped         producers (fetch_add), the writer takes it (exchange)
//   on_writer       thread-local: lines the writer thread logs itself (the
//                   drop notice) are written at once, never queued
//   writer_idle     futex word: the writer sets 1 before it sleeps; a producer
//                   that sees 1 after publishing swaps in 0 and wakes it. The
//                   sequence store and the idle load of a producer, and the
//                   idle store and the sequence load of the writer, are all
//                   seq_cst, so one of the two sides always sees the other.
#include "log/log_output.h"

#include <android/log.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "log/relay_log.h"

namespace relay {

namespace {

constexpr uint32_t SLOTS = 512;  // a power of two, so positions may wrap
static_assert((SLOTS & (SLOTS - 1)) == 0);
constexpr size_t TEXT_BYTES = 512;      // as relay_log's lines; longer liblog text is cut
constexpr size_t TAG_BYTES = 32;
constexpr size_t OUT_BYTES = PIPE_BUF;  // one write: lines of a batch never interleave with other writers'
constexpr long IDLE_WAIT_NS = 200000000;
constexpr useconds_t FLUSH_POLL_US = 1000;

// One line as it was logged; the writer formats it (localtime takes a lock).
struct log_slot {
    std::atomic<uint32_t> seq{0};
    char priority = 'I';  // liblog's letter: V D I W E F
    int32_t tid = 0;
    int64_t wall_s = 0;   // CLOCK_REALTIME when the line was logged: seconds
    int32_t wall_ms = 0;  // and milliseconds
    char tag[TAG_BYTES] = {};
    char text[TEXT_BYTES] = {};
};

log_slot slots[SLOTS];
std::atomic<uint32_t> tail{0};
uint32_t head = 0;  // the writer's
std::atomic<uint32_t> written{0};
std::atomic<uint32_t> dropped{0};
std::atomic<uint32_t> writer_idle{0};
thread_local bool on_writer = false;

enum : int { NOT_STARTED, STARTING, RUNNING, FAILED };
std::atomic<int> writer_state{NOT_STARTED};

void futex_wake_one(std::atomic<uint32_t>* word) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, long ns) {
    const timespec t{0, ns};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, &t, nullptr, 0);
}

int32_t thread_id() {
    thread_local int32_t tid = 0;
    if (tid == 0) tid = static_cast<int32_t>(syscall(SYS_gettid));
    return tid;
}

void copy_cut(char* dst, size_t size, const char* src) {
    size_t n = std::strlen(src);
    if (n >= size) n = size - 1;
    std::memcpy(dst, src, n);
    dst[n] = '\0';
}

// Everything but the sequence word; any thread (the vDSO clock is the only call).
void fill_slot(log_slot& s, char priority, const char* tag, const char* text) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    s.priority = priority;
    s.tid = thread_id();
    s.wall_s = now.tv_sec;
    s.wall_ms = static_cast<int32_t>(now.tv_nsec / 1000000);
    copy_cut(s.tag, sizeof s.tag, tag);
    copy_cut(s.text, sizeof s.text, text);
}

void write_now(char priority, const char* tag, const char* text);

// Never blocks: a full queue drops the line and counts it.
void push(char priority, const char* tag, const char* text) {
    log_output_start();
    if (on_writer) {
        // The writer's own lines (the drop notice, through relay_log and
        // liblog) cannot wait for a slot: the writer is what frees them, and
        // producers that keep the queue full would drop the notice and the
        // count it carries with it.
        write_now(priority, tag, text);
        return;
    }
    uint32_t pos = tail.load(std::memory_order_relaxed);
    log_slot* s;
    for (;;) {
        s = &slots[pos % SLOTS];
        const uint32_t seq = s->seq.load(std::memory_order_acquire);
        const int32_t diff = static_cast<int32_t>(seq - pos);
        if (diff == 0) {
            if (tail.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) break;
        } else if (diff < 0) {
            dropped.fetch_add(1, std::memory_order_relaxed);
            return;
        } else {
            pos = tail.load(std::memory_order_relaxed);
        }
    }
    fill_slot(*s, priority, tag, text);
    s->seq.store(pos + 1, std::memory_order_seq_cst);
    if (writer_idle.load(std::memory_order_seq_cst) == 1 && writer_idle.exchange(0, std::memory_order_seq_cst) == 1) {
        futex_wake_one(&writer_idle);
    }
}

#ifndef __ANDROID__
char priority_letter(int priority) {
    static const char letters[] = "XXVDIWEF";  // liblog's, by android_LogPriority
    return priority >= 0 && priority < 8 ? letters[priority] : 'X';
}

// Installed with __android_log_set_logger: liblog's lines join the queue.
void queue_liblog_line(const __android_logger_data* d, const char* message) {
    push(priority_letter(d->priority), d->tag ? d->tag : "nullptr", message ? message : "");
}
#endif

// Writes the whole buffer, waiting as long as it takes: this thread is the
// only one that ever waits for standard error.
void write_all(const char* p, size_t n) {
    while (n > 0) {
        const ssize_t w = write(STDERR_FILENO, p, n);
        if (w > 0) {
            p += w;
            n -= static_cast<size_t>(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else if (w < 0 && errno == EAGAIN) {
            pollfd pf{STDERR_FILENO, POLLOUT, 0};
            (void)poll(&pf, 1, -1);  // a non-blocking stderr we inherited
        } else {
            return;  // closed or broken: the batch is lost, as it would be for liblog
        }
    }
}

// Formats a slot into out[*len...]; false when it would not fit. The form is
// logcat's "threadtime" with the year (logcat -v threadtime,year), so a line
// reads the same from a Linux host's standard error as from the device:
//   2027-01-02 14:45:01.123  4242  4250 I VL-Relay: [1] open: buffer ...
// in local time, to the millisecond.
bool format_slot(const log_slot& s, char* out, size_t* len, pid_t pid) {
    char stamp[32] = "0000-00-00 00:00:00";
    const time_t t = static_cast<time_t>(s.wall_s);
    tm local;
    if (localtime_r(&t, &local)) strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const int n = snprintf(out + *len, OUT_BYTES - *len, "%s.%03d %5d %5d %c %-8s: %s\n", stamp,
                           static_cast<int>(s.wall_ms), static_cast<int>(pid), static_cast<int>(s.tid), s.priority,
                           s.tag, s.text);
    if (n < 0) return true;  // nothing sensible to write; skip the line
    if (static_cast<size_t>(n) >= OUT_BYTES - *len) {
        if (*len == 0) {
            // Longer than a whole buffer (cannot happen with the sizes above): cut it.
            *len = OUT_BYTES - 1;
            out[*len - 1] = '\n';
            return true;
        }
        return false;
    }
    *len += static_cast<size_t>(n);
    return true;
}

void write_now(char priority, const char* tag, const char* text) {
    log_slot s;
    fill_slot(s, priority, tag, text);
    char out[OUT_BYTES];
    size_t len = 0;
    (void)format_slot(s, out, &len, getpid());
    if (len > 0) write_all(out, len);
}

bool slot_ready(uint32_t pos, std::memory_order order) {
    return slots[pos % SLOTS].seq.load(order) == pos + 1;
}

void* writer_thread(void*) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);  // signals are for the other threads
    on_writer = true;
    const pid_t pid = getpid();
    char out[OUT_BYTES];
    for (;;) {
        size_t len = 0;
        while (slot_ready(head, std::memory_order_acquire)) {
            log_slot& s = slots[head % SLOTS];
            if (!format_slot(s, out, &len, pid)) break;  // the buffer is full: write it first
            s.seq.store(head + SLOTS, std::memory_order_release);
            ++head;
        }
        if (len > 0) {
            write_all(out, len);
            written.store(head, std::memory_order_release);
            continue;
        }
        const uint32_t lost = dropped.exchange(0, std::memory_order_relaxed);
        if (lost > 0) {
            relay_log("log: %u lines dropped (standard error not keeping up)", lost);
            continue;
        }
        writer_idle.store(1, std::memory_order_seq_cst);
        if (slot_ready(head, std::memory_order_seq_cst)) {
            writer_idle.store(0, std::memory_order_relaxed);
            continue;
        }
        futex_wait(&writer_idle, 1, IDLE_WAIT_NS);
        writer_idle.store(0, std::memory_order_relaxed);
    }
    return nullptr;
}

struct slot_init {
    slot_init() {
        for (uint32_t i = 0; i < SLOTS; ++i) slots[i].seq.store(i, std::memory_order_relaxed);
    }
} const init_slots;

}  // namespace

void log_output_start() {
    if (writer_state.load(std::memory_order_acquire) >= RUNNING) return;
    int expected = NOT_STARTED;
    if (!writer_state.compare_exchange_strong(expected, STARTING, std::memory_order_acq_rel)) return;
#ifndef __ANDROID__
    __android_log_set_logger(queue_liblog_line);
#endif
    pthread_t thread;
    if (pthread_create(&thread, nullptr, writer_thread, nullptr) == 0) {
        pthread_detach(thread);
        writer_state.store(RUNNING, std::memory_order_release);
    } else {
        // Lines still queue and are dropped once the queue is full; nothing
        // else can be done without a writer.
        writer_state.store(FAILED, std::memory_order_release);
    }
}

void log_output_echo(const char* line) { push('I', LOG_TAG, line); }

void log_output_flush(int timeout_ms) {
    if (writer_state.load(std::memory_order_acquire) != RUNNING) return;
    const uint32_t target = tail.load(std::memory_order_acquire);
    for (int waited_us = 0; waited_us < timeout_ms * 1000; waited_us += static_cast<int>(FLUSH_POLL_US)) {
        if (static_cast<int32_t>(written.load(std::memory_order_acquire) - target) >= 0) return;
        usleep(FLUSH_POLL_US);
    }
}

}  // namespace relay
