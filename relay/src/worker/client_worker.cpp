// SPDX-License-Identifier: MIT
#include "worker/client_worker.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/accept_wake.h"
#include "worker/client_mic_wish.h"
#include "worker/client_output_pause.h"
#include "mic/mic.h"
#include "output/output_stream.h"
#include "output/perf_choice.h"
#include "output/playing_span.h"
#include "core/protocol.h"
#include "log/relay_log.h"
#include "core/runtime_settings.h"
#include "core/time_units.h"

namespace relay {

namespace {

constexpr useconds_t TEARDOWN_POLL_US = 10000;

// Reads exactly `len` bytes. 1 = done, 0 = the peer closed first, -1 = error.
int read_exact(int fd, void* buf, size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    size_t got = 0;
    while (got < len) {
        ssize_t r = recv(fd, p + got, len - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
        } else if (r == 0) {
            return 0;
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return 1;
}

void close_socket(relay_client* c) {
    close(c->sock);
    c->sock = -1;
}

}  // namespace

// No range checks: later steps cope with any value.
void derive_settings(relay_client* c, const hello_msg& h) {
    std::memcpy(c->name, h.name, sizeof c->name);
    c->name[sizeof c->name - 1] = '\0';
    velmora::text::escape_for_display(c->name, strnlen(c->name, sizeof c->name), c->shown_name, sizeof c->shown_name);
    c->perf_mode.store(perf_mode_for_hello(h.perf, h.ms, h.bf), std::memory_order_relaxed);
    c->sharing_mode = (h.flags & HELLO_FLAG_EXCLUSIVE) ? AAUDIO_SHARING_MODE_EXCLUSIVE : AAUDIO_SHARING_MODE_SHARED;
    c->mic = (h.flags & HELLO_FLAG_MIC) ? 1 : 0;
    c->adaptive = (h.flags & HELLO_FLAG_ADAPTIVE) ? 1 : 0;
    c->decay = (h.flags & HELLO_FLAG_DECAY) ? 1 : 0;
    c->watchdog = (h.flags & HELLO_FLAG_WATCHDOG) ? 1 : 0;
    c->ms.store(h.ms, std::memory_order_relaxed);
    c->maxms = h.maxms;
    c->bf.store(h.bf, std::memory_order_relaxed);
    c->mbf.store(h.maxms >= 1 ? ms_to_frames(h.maxms) : h.mbf, std::memory_order_relaxed);
    const uint64_t ns_per_ms = NS_PER_MS;
    c->stall_ns = (h.stall_ms ? h.stall_ms : HELLO_DEFAULT_STALL_MS) * ns_per_ms;
    c->decay_quiet_ns = (h.decay_quiet_ms ? h.decay_quiet_ms : HELLO_DEFAULT_DECAY_QUIET_MS) * ns_per_ms;
    c->decay_window_ns = (h.decay_window_ms ? h.decay_window_ms : HELLO_DEFAULT_DECAY_WINDOW_MS) * ns_per_ms;
    c->backoff_max = h.backoff_max ? h.backoff_max : HELLO_DEFAULT_BACKOFF_MAX;
    c->id = h.id;
}

namespace {

// One sendmsg: the ack and, when fd_count > 0, SCM_RIGHTS with the ring descriptors.
ssize_t send_ack(int sock, const ack_msg& ack, const int* fds, int fd_count) {
    iovec iov{const_cast<ack_msg*>(&ack), sizeof ack};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[ACK_CONTROL_BYTES] = {};
    if (fd_count > 0) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* cm = CMSG_FIRSTHDR(&msg);
        cm->cmsg_level = SOL_SOCKET;
        cm->cmsg_type = SCM_RIGHTS;
        cm->cmsg_len = CMSG_LEN(static_cast<size_t>(fd_count) * sizeof(int));
        std::memcpy(CMSG_DATA(cm), fds, static_cast<size_t>(fd_count) * sizeof(int));
    }
    ssize_t r;
    do {
        r = sendmsg(sock, &msg, MSG_NOSIGNAL);
    } while (r < 0 && errno == EINTR);
    return r;
}

void handle_control(relay_client* c, const control_msg& m) {
    switch (m.type) {
    case CTL_KEEPALIVE:
        break;
    case CTL_MIC_OFF:
    case CTL_MIC_ON:
        mic_set_wish(c, m.type == CTL_MIC_ON);
        (void)mic_follow_wish(c);  // a switch it cannot make yet waits in the loop
        break;
    case CTL_PAUSE_OUTPUT:
    case CTL_RESUME_OUTPUT:
        (void)client_output_pause(c, m.type == CTL_PAUSE_OUTPUT);  // a failure is logged there
        break;
    case CTL_DRAINING:
        playing_span_drain(c);
        if (verbose()) relay_log("[%d] draining", c->id);
        break;
    default:
        if (verbose()) client_log(&c->log_repeats, "[%d] unknown msg %u", c->id, m.type);
        break;
    }
}

enum class wait_outcome { readable, timed_out, failed };

// Waits until the socket is readable (or closed) or `wait_ns` has passed.
wait_outcome wait_readable(int sock, int64_t wait_ns) {
    pollfd p{sock, POLLIN, 0};
    const uint64_t ns_per_ms = NS_PER_MS;
    const int ms = static_cast<int>((wait_ns + ns_per_ms - 1) / ns_per_ms);
    const int r = poll(&p, 1, ms);
    if (r > 0) return wait_outcome::readable;
    if (r == 0 || errno == EINTR) return wait_outcome::timed_out;
    return wait_outcome::failed;
}

// Control messages are taken as many as have arrived per read (a client may
// send them far faster than one read each could keep up with), and handled in
// order.
void control_loop(relay_client* c) {
    for (;;) {
        const int64_t pending = mic_follow_wish(c);
        if (pending > 0) {
            const wait_outcome w = wait_readable(c->sock, pending);
            if (w == wait_outcome::failed) return;
            if (w == wait_outcome::timed_out) continue;  // time to switch
        }
        const ssize_t r = recv(c->sock, c->control_bytes + c->control_have, sizeof c->control_bytes - c->control_have, 0);
        if (r == 0) return;
        if (r < 0) {
            if (errno == EINTR) continue;
            return;
        }
        c->control_have += static_cast<uint32_t>(r);
        uint32_t used = 0;
        while (c->control_have - used >= sizeof(control_msg)) {
            control_msg m;
            std::memcpy(&m, c->control_bytes + used, sizeof m);
            used += sizeof m;
            handle_control(c, m);
        }
        std::memmove(c->control_bytes, c->control_bytes + used, c->control_have - used);
        c->control_have -= used;
    }
}

}  // namespace

void client_serve(relay_client* c) {
    hello_msg h;
    const int got = read_exact(c->sock, &h, sizeof h);
    hello_state awaited = hello_state::awaited;
    if (!c->hello.compare_exchange_strong(awaited, hello_state::received, std::memory_order_acq_rel)) {
        // The accept loop shut the connection down to make room, and may still
        // be touching the socket: client_teardown closes it once off the list.
        client_teardown(c);
        return;
    }
    if (got != 1 || h.magic != HELLO_MAGIC) {
        if (verbose()) relay_log("connection closed before a hello (probe?)");
        close_socket(c);
        client_teardown(c);
        return;
    }
    if (h.version != PROTOCOL_VERSION) {
        relay_log("protocol mismatch: driver %u, helper %u - refusing", h.version, PROTOCOL_VERSION);
        ack_msg refusal{};
        refusal.magic = ACK_MAGIC;
        refusal.status = AAUDIO_ERROR_UNIMPLEMENTED;
        (void)send_ack(c->sock, refusal, nullptr, 0);  // the connection is closed whatever happens
        close_socket(c);
        client_teardown(c);
        return;
    }

    derive_settings(c, h);
    if (h.log) verbose_log.store(true, std::memory_order_relaxed);
    if (h.settings_path[0] != '\0' && runtime_settings_path_set(h.settings_path, HELLO_SETTINGS_PATH_MAX)) {
        runtime_settings_load();
    }
    relay_log("[%d] hello from %s: perf=%d share=%d adaptive=%d decay=%d watchdog=%d mic=%d ms=%d maxms=%d bf=%d mbf=%d"
              " serial=%llu",
              c->id, c->shown_name, h.perf, c->sharing_mode, c->adaptive, c->decay, c->watchdog, c->mic, h.ms, h.maxms,
              h.bf, c->mbf.load(std::memory_order_relaxed), static_cast<unsigned long long>(c->serial));
    c->status_stage.store(1, std::memory_order_release);  // id, name and flags are complete

    ack_msg ack{};
    ack.magic = ACK_MAGIC;
    int fds[2] = {-1, -1};
    int fd_count = 0;
    if (ring_create(OUT_RING_FRAMES, RELAY_RATE, &c->out_ring, &c->out_ring_fd) != 0) {
        ack.status = AAUDIO_ERROR_NO_MEMORY;
    } else {
        c->out_ring_capacity = OUT_RING_FRAMES;
        aaudio_result_t r = output_open(c, &c->stream);
        if (r != AAUDIO_OK) {
            relay_log("[%d] output open failed: %d", c->id, r);
            ack.status = r;
        } else {
            AAudioStream* stream = c->stream.load(std::memory_order_acquire);
            ack.sample_rate = AAudioStream_getSampleRate(stream);
            ack.frames_per_burst = AAudioStream_getFramesPerBurst(stream);
            ack.buffer_frames = AAudioStream_getBufferSizeInFrames(stream);
            ack.out_capacity = c->out_ring_capacity;
            fds[fd_count++] = c->out_ring_fd;
            if (c->mic) {
                int32_t rate = 0;
                if (mic_attach(c, &rate)) {
                    ack.in_capacity = c->in_ring_capacity;
                    ack.in_rate = rate;
                    fds[fd_count++] = c->in_ring_fd;
                } else {
                    ack.mic_status = 1;
                }
            }
        }
    }

    // Serving before the ack goes out: a client that has its ack and asks the
    // status socket at once must find its row serving. Should the send fail,
    // the teardown below takes the row away.
    if (ack.status == 0) c->status_stage.store(2, std::memory_order_release);  // out ring, in ring and stream are in place
    const ssize_t sent = send_ack(c->sock, ack, fds, fd_count);
    if (sent == static_cast<ssize_t>(sizeof ack) && ack.status == 0) {
        relay_log("[%d] serving: out ring %d frames, in ring %d frames @ %d", c->id, static_cast<int>(ack.out_capacity),
                  static_cast<int>(ack.in_capacity), ack.in_rate);
        control_loop(c);
    } else if (ack.status == 0) {
        relay_log("[%d] ack send failed: %s", c->id, sent < 0 ? strerror(errno) : "sent short");
    }
    client_teardown(c);
}

void* client_worker(void* arg) {
    client_serve(static_cast<relay_client*>(arg));
    return nullptr;
}

void client_teardown(relay_client* c) {
    client_log_flush(&c->log_repeats);
    c->closing.store(1, std::memory_order_seq_cst);
    reopen_cancel(&c->reopen);  // a worker pausing between failed attempts ends now
    client_list_unlink(c);

    pthread_mutex_lock(&c->lock);
    const bool was_on = c->mic_on == 1;
    c->mic_on = 0;
    pthread_mutex_unlock(&c->lock);
    if (was_on) mic_consumers_adjust(-1, c->shown_name);

    while (c->reopen.busy.load(std::memory_order_acquire) != 0) usleep(TEARDOWN_POLL_US);

    pthread_mutex_lock(&c->lock);
    AAudioStream* stream = c->stream.exchange(nullptr, std::memory_order_acq_rel);
    pthread_mutex_unlock(&c->lock);
    if (stream) {
        AAudioStream_requestStop(stream);
        AAudioStream_close(stream);  // no callback of it runs after this
    }
    // The error callback may have started a reopen thread after the wait
    // above; it sees `closing` and ends at once, but it still reads the record.
    // With the stream closed nothing can start another one.
    while (c->reopen.threads.load(std::memory_order_acquire) != 0) usleep(TEARDOWN_POLL_US);

    relay_log("[%d] gone (%s): cb=%u ring underruns=%u serial=%llu", c->id, c->shown_name,
              c->callbacks.load(std::memory_order_relaxed),
              c->out_ring ? c->out_ring->underruns.load(std::memory_order_relaxed) : 0u,
              static_cast<unsigned long long>(c->serial));

    if (c->out_ring) ring_release(c->out_ring, c->out_ring_capacity);
    c->out_ring = nullptr;
    if (c->out_ring_fd >= 0) close(c->out_ring_fd);
    c->out_ring_fd = -1;
    if (ring_header* in = c->in_ring.exchange(nullptr, std::memory_order_acq_rel)) ring_release(in, c->in_ring_capacity);
    if (c->in_ring_fd >= 0) close(c->in_ring_fd);
    c->in_ring_fd = -1;
    if (c->sock >= 0) close_socket(c);
    relay_client_free(c);
    accept_wake();  // a place and its descriptors came free
}

}  // namespace relay
