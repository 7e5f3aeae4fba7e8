// SPDX-License-Identifier: MIT
// Playback: transfer converts the application's frames (format, channels
// and rate: sample_convert.h, rate_converter.h) and copies them straight
// into the relay's out ring. Before start they are only staged in free slots; start
// publishes them (the library's staged writing: velmora_client_stage, then
// velmora_client_publish of write_index), so the relay plays nothing before
// the application starts the stream, and from then on every transfer
// publishes at once.
//
// ioplug lets the application rewind over frames it has written (a
// PulseAudio sink does, to mix in a new stream at once). The ring's
// write_index never goes back, so a rewind only moves where transfer
// writes next: the rewritten frames replace the queued ones in place, and
// those the relay has taken meanwhile are dropped.
//
// The relay takes a whole burst out of the ring at each callback. A device
// whose pointer jumps like that is what ALSA calls a batch device, and
// ioplug has no way to say so; an application that keeps a fill level by
// the pointer (PipeWire does, waking once per quantum) then keeps less
// than a burst queued whenever its level is below one, and the ring runs
// dry at the next callback. So the hardware pointer counts the burst the
// relay takes next as taken already, as a device that fetches a burst
// ahead would: the level an application keeps is what lies beyond that
// burst. Whether the stream ran dry is judged by the ring itself.
//
// The application's buffer is not bounded by the ring (ioplug bounds it in
// bytes only, the same for every rate and frame size): converted frames the
// ring cannot hold yet (velmora_ring_max_fill) wait in the FIFO, and the
// helper thread moves them into the ring as the relay makes room, so a
// buffer longer than the ring plays out whether or not the application
// calls in meanwhile. The converter's delay is part of what the application
// has written and not yet heard: it counts in the pointer and the delay.
//
// Pointer and delay are in application frames: ring frames times rate / 48000.
// With the rate converter, ring frame j is the application's frame j * rate
// / 48000, so the relay's position maps onto the application's directly.
//
// Every callback below holds stage_lock (the helper moves FIFO frames with
// it held); the functions whose names end in _l expect it held.
//
// Before the connection (velmora_pcm.h) nothing has been written: the first
// transfer or start connects. Until then the pointer stands at 0, the whole
// buffer is free, the delay is 0, and a drain has nothing to play.
#include <algorithm>
#include <cerrno>
#include <ctime>

#include "velmora_pcm.h"

namespace velmora_alsa {

namespace {

// Application frames converted at a time, through buffers on the stack.
constexpr uint32_t kChunk = 128;
// Ring frames kChunk application frames can become: 8000 Hz to 48000 Hz is
// the largest ratio the plugin takes (6), plus the converter's rounding.
constexpr uint32_t kChunkOut = kChunk * 6 + 8;

// The out ring's header words as the relay and we last published them.
velmora_ring_stats out_stats(const VelmoraPcm &p) {
    velmora_ring_stats s{};
    velmora_client_out_stats(p.client, &s);
    return s;
}

uint32_t read_index(const VelmoraPcm &p) { return out_stats(p).read_index; }

// Frames in the ring from read_index up to what we staged, bounded by what
// the ring may hold queued (the relay could write anything into read_index).
uint32_t queued(const VelmoraPcm &p) {
    // stage_index is the furthest index written, also after a rewind.
    uint32_t q = p.stage_index.load(std::memory_order_relaxed) - read_index(p);
    return std::min(q, p.out_max_fill);
}

void publish(VelmoraPcm &p) {
    p.published_index = p.stage_index.load(std::memory_order_relaxed);
    // Refused only for a released ring, or one whose read_index the relay
    // moved past what we staged; the relay's loss is noticed apart.
    (void)velmora_client_publish(p.client, p.published_index);
}

// Frames of the next burst that the pointer counts as taken: up to a burst
// of what is published and not yet read.
uint32_t upcoming(const VelmoraPcm &p, uint32_t r) {
    int32_t left = static_cast<int32_t>(p.published_index - r);
    return static_cast<uint32_t>(std::clamp<int32_t>(left, 0, static_cast<int32_t>(p.burst)));
}

// Ring frames the pointer may count beyond counted_index now: what the
// relay took of our frames since, and the burst it takes next. Frames left
// in the ring by an earlier run lie before start_index and are not ours.
uint32_t hw_step(const VelmoraPcm &p) {
    uint32_t r = read_index(p);
    int32_t ahead = static_cast<int32_t>(r + upcoming(p, r) - p.counted_index);
    int32_t limit = static_cast<int32_t>(p.published_index - p.counted_index);
    ahead = std::min(ahead, limit);
    return ahead > 0 ? static_cast<uint32_t>(ahead) : 0;
}

void update_hw_l(VelmoraPcm &p) {
    uint32_t ahead = hw_step(p);
    p.hw_total += ahead;
    p.counted_index += ahead;
}

// The hardware pointer in application frames for ring position hw (never
// beyond what the application wrote: the two rates round apart).
uint64_t app_hw(const VelmoraPcm &p, uint64_t hw) { return std::min(p.appl_total, ring_to_app(p, hw)); }

// Ring frames into the ring at write_pos (nullptr: silence) as far as it has
// room, over a rewound span first; the rest waits in the FIFO behind what
// waits there already.
void sink_l(VelmoraPcm &p, const float *frames, uint32_t n) {
    p.made += n;
    if (p.fifo.empty()) {
        uint32_t rewound = p.stage_index.load(std::memory_order_relaxed) - p.write_pos;
        uint32_t room = std::min(rewound, p.out_max_fill) + (p.out_max_fill - queued(p));
        uint32_t k = std::min(n, room);
        if (k) {
            // A refusal is ignored: a released ring takes no frames, and the
            // relay's loss is noticed apart.
            (void)velmora_client_stage(p.client, p.write_pos, frames, k);
            p.write_pos += k;
            if (static_cast<int32_t>(p.write_pos - p.stage_index.load(std::memory_order_relaxed)) > 0)
                p.stage_index.store(p.write_pos, std::memory_order_relaxed);
            if (frames) frames += size_t{k} * 2;
            n -= k;
        }
    }
    // hw_params sized the FIFO for a whole buffer: nothing is left over.
    if (n) (void)p.fifo.push(frames, n);
}

// Moves what waits in the FIFO into the ring's room, and publishes it once
// the stream has started. Whenever the FIFO holds frames, write_pos is the
// furthest index staged (a rewind empties the FIFO first).
void top_up_l(VelmoraPcm &p) {
    while (!p.fifo.empty()) {
        uint32_t room = p.out_max_fill - queued(p), n = 0;
        const float *f = p.fifo.front(&n);
        n = std::min(n, room);
        if (!n) break;
        (void)velmora_client_stage(p.client, p.write_pos, f, n);
        p.write_pos += n;
        p.stage_index.store(p.write_pos, std::memory_order_relaxed);
        p.fifo.pop(n);
    }
    Phase ph = p.phase.load(std::memory_order_relaxed);
    if ((ph == Phase::running || ph == Phase::draining) &&
        p.published_index != p.stage_index.load(std::memory_order_relaxed))
        publish(p);
}

// n application frames (src nullptr: silence) through the format, channel
// and rate conversion into the ring and the FIFO.
void convert_l(VelmoraPcm &p, const char *src, uint32_t n) {
    float stereo[2 * kChunk];
    float out[2 * kChunkOut];
    for (uint32_t done = 0; done < n;) {
        uint32_t k = std::min(kChunk, n - done);
        const float *in = nullptr;
        if (src) {
            to_stereo(p.layout, src + size_t{done} * p.layout.frame_bytes, stereo, k);
            in = stereo;
        }
        if (!p.converter.converting()) {
            sink_l(p, in, k);
        } else {
            uint32_t used = 0;
            // With room for kChunkOut frames the converter takes all k.
            uint32_t got = p.converter.process(in, k, out, kChunkOut, &used);
            sink_l(p, out, got);
        }
        done += k;
    }
}

// Room for application frames: the rewound span still ours to rewrite, the
// ring's free room and the FIFO's, less the converter's rounding.
uint32_t writable_l(const VelmoraPcm &p) {
    uint32_t rewound = p.stage_index.load(std::memory_order_relaxed) - p.write_pos;
    uint64_t ring = uint64_t{std::min(rewound, p.out_max_fill)} + (p.out_max_fill - queued(p)) + p.fifo.room();
    if (!p.converter.converting()) return static_cast<uint32_t>(std::min<uint64_t>(ring, UINT32_MAX));
    return ring > 8 ? static_cast<uint32_t>(std::min<uint64_t>(ring_to_app(p, ring - 8), UINT32_MAX)) : 0;
}

// Takes back ring frames beyond ring position `target` (a rewind): the
// newest first, out of the FIFO, then the ring's write position, never
// before what the relay has read.
void take_back_l(VelmoraPcm &p, uint64_t target) {
    if (target >= p.made) return;
    uint64_t drop = p.made - target;
    uint32_t from_fifo = static_cast<uint32_t>(std::min<uint64_t>(drop, p.fifo.size()));
    p.fifo.drop_newest(from_fifo);
    drop -= from_fifo;
    uint32_t unread = static_cast<uint32_t>(std::max<int32_t>(static_cast<int32_t>(p.write_pos - read_index(p)), 0));
    uint32_t back = static_cast<uint32_t>(std::min<uint64_t>(drop, unread));
    p.write_pos -= back;
    p.made = target + (drop - back);
}

int pb_start(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    if (int rc = connect_relay(p); rc < 0) return rc;
    if (relay_gone(p)) return disconnected(p);
    std::lock_guard<std::mutex> g(p.stage_lock);
    p.phase.store(Phase::running, std::memory_order_release);
    top_up_l(p);
    publish(p);
    nudge_helper(p);
    return 0;
}

// Asks the relay to pause or restart our output stream. A relay that does not
// know the request ignores it and drains the ring on; what is queued then
// plays out and ALSA sees an xrun after the resume, as without pause support.
// The library's result; `paused` follows only a request that was sent.
int ask_pause(VelmoraPcm &p, bool pause) {
    int rc = velmora_client_control(p.client, pause ? VELMORA_CTL_PAUSE_OUTPUT : VELMORA_CTL_RESUME_OUTPUT, 0);
    if (rc == VELMORA_OK) p.paused.store(pause, std::memory_order_release);
    nudge_helper(p);
    return rc;
}

int pb_pause(snd_pcm_ioplug_t *io, int enable) {
    VelmoraPcm &p = pcm_of(io);
    if (!p.client) return -EBADFD; // only a running stream pauses, and starting connected it
    if (relay_gone(p)) return disconnected(p);
    std::lock_guard<std::mutex> g(p.stage_lock);
    int rc = ask_pause(p, enable != 0);
    if (rc == VELMORA_ERROR_DISCONNECTED) return disconnected(p);
    return rc == VELMORA_OK ? 0 : -EIO;
}

void stop_l(VelmoraPcm &p) {
    p.phase.store(Phase::setup, std::memory_order_release);
    // A drop while paused: the relay must play the ring out again (silence
    // from here on), or the next prepare would wait for it for nothing.
    if (p.paused.load(std::memory_order_relaxed)) (void)ask_pause(p, false);
    // write_index can never be taken back (the relay may be mid-copy and
    // would compute a negative fill), so what is still queued plays out; it
    // is overwritten with silence to make the stop heard at once.
    uint32_t r = read_index(p);
    uint32_t n = std::min(p.published_index - r, p.out_max_fill);
    (void)velmora_client_stage(p.client, r, nullptr, n); // a released ring plays nothing anyway
    // Staged frames never published are dropped.
    p.stage_index.store(p.published_index, std::memory_order_relaxed);
    p.write_pos = p.published_index;
    p.fifo.clear();
    p.converter.reset();
}

int pb_stop(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    if (!p.client) {
        p.phase.store(Phase::setup, std::memory_order_release);
        idle_poll_update(p);
        return 0;
    }
    std::lock_guard<std::mutex> g(p.stage_lock);
    stop_l(p);
    return 0;
}

// Stops a run still going and waits until a whole buffer fits beside what
// an earlier run left in the ring, or transfer could take less than ALSA
// offers. That remainder is at most one buffer being played out (silence
// after a stop), so the wait is bounded by the ring's length in real time.
// (A buffer longer than the ring waits for the ring to empty; the FIFO
// holds the rest.)
int settle_ring(VelmoraPcm &p) {
    {
        std::lock_guard<std::mutex> g(p.stage_lock);
        if (p.phase.load(std::memory_order_relaxed) == Phase::running) stop_l(p);
    }
    uint64_t buffer = app_to_ring(p, p.buffer_size.load(std::memory_order_relaxed));
    uint32_t keep = buffer >= p.out_max_fill ? 0 : p.out_max_fill - static_cast<uint32_t>(buffer);
    uint32_t residue = std::min(p.published_index - read_index(p), p.out_max_fill);
    if (residue <= keep) return 0;
    int32_t timeout_ms = static_cast<int32_t>(residue / 48) + 2000;
    int rc = wait_out_fill_at_most(p, keep, timeout_ms);
    if (rc == -ENODEV) return rc;
    if (rc != VELMORA_OK) {
        SNDERR("velmora: the relay does not play the ring (%s)", velmora_strerror(rc));
        return -EIO;
    }
    return 0;
}

int pb_prepare(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_gone(p)) return disconnected(p);
    // Before the connection nothing was written: nothing to stop or wait for
    // (the indices are the relay's once it connects).
    if (p.client) {
        if (int rc = settle_ring(p); rc < 0) return rc;
    }
    std::lock_guard<std::mutex> g(p.stage_lock);
    p.start_index = p.published_index;
    p.stage_index.store(p.published_index, std::memory_order_relaxed);
    p.write_pos = p.published_index;
    p.counted_index = p.published_index;
    p.hw_total = 0;
    p.appl_total = 0;
    p.made = 0;
    p.fifo.clear();
    p.converter.reset();
    p.phase.store(Phase::prepared, std::memory_order_release);
    nudge_helper(p);
    return 0;
}

snd_pcm_sframes_t pb_pointer(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    std::lock_guard<std::mutex> g(p.stage_lock);
    if (!p.client && !relay_known_gone(p)) return 0; // nothing taken: the whole buffer is free
    if (relay_known_gone(p)) {
        // A pointer error would make ioplug declare an xrun, which recover
        // could clear; the position as it was keeps DISCONNECTED in force.
        disconnected(p);
        return static_cast<snd_pcm_sframes_t>(app_hw(p, p.hw_total) % p.boundary);
    }
    Phase ph = p.phase.load(std::memory_order_relaxed);
    if (ph == Phase::xrun) return -EPIPE;
    top_up_l(p);
    update_hw_l(p);
    if (ph == Phase::running && p.stop_threshold < p.boundary && !p.paused.load(std::memory_order_relaxed)) {
        // ALSA's rule: the stream has run dry once the application's room
        // reaches the stop threshold (by default the whole buffer). The
        // room counts only what the relay really took, not the burst
        // counted ahead: that burst is still there to play. Frames inside
        // the converter cannot play before more come, so they do not count
        // as queued.
        uint64_t buffer = p.buffer_size.load(std::memory_order_relaxed);
        uint64_t not_taken = static_cast<uint32_t>(std::max<int32_t>(
            static_cast<int32_t>(p.counted_index - read_index(p)), 0));
        uint64_t taken = p.hw_total > not_taken ? p.hw_total - not_taken : 0;
        uint64_t pending = ring_to_app(p, p.made > taken ? p.made - taken : 0);
        uint64_t avail = buffer > pending ? buffer - pending : 0;
        if (avail >= p.stop_threshold) {
            p.phase.store(Phase::xrun, std::memory_order_release);
            nudge_helper(p);
            return -EPIPE;
        }
    }
    return static_cast<snd_pcm_sframes_t>(app_hw(p, p.hw_total) % p.boundary);
}

// ALSA moves its application pointer itself on a rewind or a forward; this
// brings the conversion along. A rewind takes back the ring frames of the
// rewound span; while the rate converter runs, it starts afresh at the
// ring position of the new application position (what it held is lost:
// less than a millisecond, as silence). A forward skips frames: they play
// as silence.
void follow_appl_l(VelmoraPcm &p, const snd_pcm_ioplug_t *io) {
    const uint64_t mine = p.appl_total % p.boundary, alsa = io->appl_ptr % p.boundary;
    if (mine == alsa) return;
    uint64_t back = (mine + p.boundary - alsa) % p.boundary;
    uint64_t hw = app_hw(p, p.hw_total);
    uint64_t rewindable = p.appl_total > hw ? p.appl_total - hw : 0;
    if (back <= rewindable) {
        p.appl_total -= back;
        if (!p.converter.converting()) {
            take_back_l(p, p.made - back);
            return;
        }
        uint64_t target = app_to_ring(p, p.appl_total);
        take_back_l(p, target);
        if (p.made < target) sink_l(p, nullptr, static_cast<uint32_t>(target - p.made));
        p.converter.reset();
        return;
    }
    uint64_t forward = (alsa + p.boundary - mine) % p.boundary;
    uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(forward, writable_l(p)));
    convert_l(p, nullptr, n);
    p.appl_total += n;
}

snd_pcm_sframes_t pb_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                              snd_pcm_uframes_t size) {
    VelmoraPcm &p = pcm_of(io);
    if (int rc = connect_relay(p); rc < 0) return rc;
    if (relay_known_gone(p)) return disconnected(p);
    std::lock_guard<std::mutex> g(p.stage_lock);
    if (p.phase.load(std::memory_order_relaxed) == Phase::xrun) return -EPIPE;
    follow_appl_l(p, io);
    top_up_l(p);
    // Interleaved: one area per channel over the same frames.
    const char *src = static_cast<const char *>(areas[0].addr) + areas[0].first / 8 + offset * areas[0].step / 8;
    uint32_t n = static_cast<uint32_t>(std::min<snd_pcm_uframes_t>(size, writable_l(p)));
    convert_l(p, src, n);
    p.appl_total += n;
    Phase ph = p.phase.load(std::memory_order_relaxed);
    if (ph == Phase::running || ph == Phase::draining) publish(p);
    return n;
}

// The converter's last frames: silence pushed through it until every
// application frame has its ring frames, and no more.
void flush_converter_l(VelmoraPcm &p) {
    if (!p.converter.converting()) return;
    const uint64_t target = app_to_ring(p, p.appl_total);
    float out[2 * kChunkOut];
    for (uint32_t fed = 0; p.made < target && fed <= p.converter.delay_in() + kChunk; fed += kChunk) {
        uint32_t used = 0;
        uint32_t got = p.converter.process(nullptr, kChunk, out, kChunkOut, &used);
        sink_l(p, out, static_cast<uint32_t>(std::min<uint64_t>(got, target - p.made)));
    }
    if (p.made < target) sink_l(p, nullptr, static_cast<uint32_t>(target - p.made));
}

double now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Once the last frame is in the ring (nothing waits in the FIFO) the relay
// is told: the ring running dry from here is the end, not an underrun. A
// write after a later prepare plays on as before.
void signal_drained_l(VelmoraPcm &p) {
    if (p.drain_signalled || p.fifo.size() != 0) return;
    (void)velmora_client_control(p.client, VELMORA_CTL_DRAINING, 0);
    p.drain_signalled = true;
}

int pb_drain(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_gone(p)) return disconnected(p);
    if (!p.client) return 0; // never written to: nothing to play out
    uint64_t left;
    {
        std::lock_guard<std::mutex> g(p.stage_lock);
        // ioplug has started a prepared stream before it calls us. A
        // non-blocking drain comes back here until it is done; the
        // converter is flushed once.
        if (p.phase.load(std::memory_order_relaxed) != Phase::draining) {
            flush_converter_l(p);
            p.drain_signalled = false;
            p.phase.store(Phase::draining, std::memory_order_release);
        }
        top_up_l(p);
        publish(p);
        signal_drained_l(p);
        left = std::min(p.published_index - read_index(p), p.out_max_fill) + uint64_t{p.fifo.size()};
    }
    nudge_helper(p);
    if (left == 0) return 0;
    if (io->nonblock) return -EAGAIN;
    // The relay takes frames in real time; allow the queue's length plus
    // slack for a stream being replaced. The helper moves what waits in the
    // FIFO into the ring meanwhile.
    const double deadline = now_ms() + static_cast<double>(left / 48) + 3000;
    for (;;) {
        uint32_t waiting;
        {
            std::lock_guard<std::mutex> g(p.stage_lock);
            top_up_l(p);
            signal_drained_l(p);
            waiting = p.fifo.size();
            if (!waiting && p.published_index == read_index(p)) return 0;
        }
        double rest = deadline - now_ms();
        if (rest <= 0) break;
        // Until the ring is empty, or has room for what waits.
        uint32_t n = waiting ? p.out_max_fill - std::min(waiting, p.out_max_fill) : 0;
        int rc = wait_out_fill_at_most(p, n, static_cast<int32_t>(std::min(rest, 100.0)) + 1);
        if (rc == -ENODEV) return rc;
        if (rc != VELMORA_OK && rc != VELMORA_ERROR_TIMEOUT) break;
    }
    SNDERR("velmora: drain: the relay did not play the ring out");
    return -EIO;
}

int pb_delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_known_gone(p)) return disconnected(p);
    if (!p.client) {
        *delayp = 0; // nothing queued anywhere yet
        return 0;
    }
    std::lock_guard<std::mutex> g(p.stage_lock);
    // Everything between the relay's read position and our newest frame
    // (in the ring and in the FIFO), plus the device buffer the frames still
    // pass, in application frames; plus what the converter holds. Never an
    // error: a caller asking for the delay during an xrun gets what is
    // queued.
    int32_t device = out_stats(p).device_buffer;
    uint64_t ring = uint64_t{queued(p)} + p.fifo.size() + static_cast<uint32_t>(std::max(device, 0));
    uint64_t converting = p.appl_total - std::min(p.appl_total, ring_to_app(p, p.made));
    *delayp = static_cast<snd_pcm_sframes_t>(ring_to_app(p, ring) + converting);
    return 0;
}

} // namespace

int64_t playback_ready_l(VelmoraPcm &p) {
    // As the pointer sees it: ALSA's room, buffer - (appl - hw).
    uint64_t buffer = p.buffer_size.load(std::memory_order_relaxed);
    uint64_t hw = app_hw(p, p.hw_total + hw_step(p));
    uint64_t pending = p.appl_total - std::min(p.appl_total, hw);
    return buffer > pending ? static_cast<int64_t>(buffer - pending) : 0;
}

void playback_helper_l(VelmoraPcm &p) { top_up_l(p); }

const snd_pcm_ioplug_callback_t playback_callbacks = [] {
    snd_pcm_ioplug_callback_t cb{};
    cb.start = pb_start;
    cb.stop = pb_stop;
    cb.pause = pb_pause;
    cb.pointer = pb_pointer;
    cb.transfer = pb_transfer;
    cb.close = common_close;
    cb.hw_params = common_hw_params;
    cb.sw_params = common_sw_params;
    cb.prepare = pb_prepare;
    cb.drain = pb_drain;
    cb.poll_revents = common_poll_revents;
    cb.delay = pb_delay;
    return cb;
}();

} // namespace velmora_alsa
