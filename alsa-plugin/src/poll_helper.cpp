// SPDX-License-Identifier: MIT
// The poll descriptor: an eventfd that a helper thread raises when the
// application can go on. The ring offers no file descriptor of its own, only
// the futex word wake_seq, which the relay bumps after every ring step, so
// the thread sleeps there (velmora_client_wait_step, with a time-out so that
// it also notices our own state changes and its stop request) and turns
// "ready" into a readable eventfd. Before the PCM has connected there is no
// ring and no thread: nothing moves then but what the application does, so
// the ALSA thread sets the eventfd itself after each such change
// (idle_poll_update), and a program that polls before its first write finds
// the room it expects.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "velmora_pcm.h"

namespace velmora_alsa {

namespace {

// Longest sleep between two looks, ms: bounds how late a state change made
// without a ring step (start, prepare, stop request) is seen.
constexpr int32_t kLookIntervalMs = 20;

uint32_t load_wake_seq(const VelmoraPcm &p) {
    velmora_ring_stats s{};
    if (p.wake_ring == VELMORA_RING_OUT) velmora_client_out_stats(p.client, &s);
    else velmora_client_in_stats(p.client, &s);
    return s.wake_seq;
}

bool should_raise(VelmoraPcm &p) {
    if (relay_known_gone(p)) return true;
    Phase ph = p.phase.load(std::memory_order_acquire);
    if (ph == Phase::setup || p.paused.load(std::memory_order_acquire)) return false;
    int64_t ready;
    {
        std::lock_guard<std::mutex> g(p.stage_lock);
        helper_work(p);
        ready = ready_frames(p);
    }
    if (ph == Phase::xrun || ph == Phase::draining) return true;
    return ready < 0 || static_cast<uint64_t>(ready) >= p.avail_min.load(std::memory_order_relaxed);
}

void raise(VelmoraPcm &p) {
    if (p.raised.exchange(true, std::memory_order_acq_rel)) return;
    uint64_t one = 1;
    (void)!write(p.event_fd, &one, sizeof one);
}

// Empties the descriptor. Read first, then allow a raise again (see
// common_poll_revents).
void lower(VelmoraPcm &p) {
    uint64_t count;
    (void)!read(p.event_fd, &count, sizeof count); // EAGAIN when it held nothing
    p.raised.store(false, std::memory_order_release);
}

// Before the connection: playback has the whole buffer free from prepare
// on (nothing is written, or the first write would have connected);
// capture has nothing until it starts, which connects.
bool idle_ready(const VelmoraPcm &p) {
    return p.playback && p.phase.load(std::memory_order_relaxed) == Phase::prepared &&
           p.buffer_size.load(std::memory_order_relaxed) >= p.avail_min.load(std::memory_order_relaxed);
}

void helper_main(VelmoraPcm *p) {
    while (!p->quit.load(std::memory_order_acquire)) {
        // Read the sequence before looking, so a step between the look and
        // the sleep ends the sleep at once.
        uint32_t seq = load_wake_seq(*p);
        // A relay that has ended bumps wake_seq no more: the time-out of
        // the sleep bounds how late its hang-up is seen.
        relay_gone(*p);
        // Moves frames between the FIFO and the ring, then looks.
        if (should_raise(*p)) raise(*p);
        // Woken, timed out or not: the next turn looks again.
        (void)velmora_client_wait_step(p->client, p->wake_ring, seq, kLookIntervalMs);
    }
}

} // namespace

int64_t ready_frames(VelmoraPcm &p) { return p.playback ? playback_ready_l(p) : capture_ready_l(p); }

void helper_work(VelmoraPcm &p) {
    if (p.playback) playback_helper_l(p);
    else capture_pump_l(p);
}

void nudge_helper(VelmoraPcm &p) {
    // Ends the helper's sleep without changing the ring; before the
    // connection there is no helper, and the descriptor follows the state.
    if (!p.client) return idle_poll_update(p);
    (void)velmora_client_wake(p.client, p.wake_ring);
}

void idle_poll_update(VelmoraPcm &p) {
    if (p.client) return;
    if (relay_known_gone(p) || idle_ready(p)) raise(p);
    else lower(p);
}

int poll_fd_open(VelmoraPcm &p) {
    p.event_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return p.event_fd < 0 ? -errno : 0;
}

int helper_start(VelmoraPcm &p) {
    try {
        p.helper = std::thread(helper_main, &p);
    } catch (...) {
        return -EAGAIN;
    }
    return 0;
}

void helper_stop(VelmoraPcm &p) {
    if (p.helper.joinable()) {
        p.quit.store(true, std::memory_order_release);
        nudge_helper(p);
        p.helper.join();
    }
    if (p.event_fd >= 0) close(p.event_fd);
    p.event_fd = -1;
}

int common_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents) {
    VelmoraPcm &p = pcm_of(io);
    if (nfds != 1 || pfd[0].fd != p.event_fd) return -EINVAL;
    unsigned short ready_event = p.playback ? POLLOUT : POLLIN;
    if (relay_known_gone(p)) {
        // The descriptor stays raised: every later poll returns at once.
        disconnected(p);
        *revents = ready_event | POLLERR;
        return 0;
    }
    if (!p.client) {
        // Nothing moves before the connection: the descriptor stays as the
        // state has it, raised for as long as the room is there.
        *revents = idle_ready(p) ? ready_event : 0;
        return 0;
    }
    // Empty the descriptor, then allow the helper to raise it again: in
    // the other order a raise landing between the two would be swallowed
    // while `raised` still claimed a count, and the next poll would sleep
    // for good. If the state is not ready now, the descriptor stays quiet
    // until the helper sees it ready.
    lower(p);
    Phase ph = p.phase.load(std::memory_order_acquire);
    int64_t ready;
    {
        std::lock_guard<std::mutex> g(p.stage_lock);
        ready = ready_frames(p);
    }
    if (ph == Phase::xrun || ready < 0)
        *revents = ready_event | POLLERR;
    else if (ph == Phase::draining || static_cast<uint64_t>(ready) >= p.avail_min.load(std::memory_order_relaxed))
        *revents = ready_event;
    else
        *revents = 0;
    return 0;
}

} // namespace velmora_alsa
