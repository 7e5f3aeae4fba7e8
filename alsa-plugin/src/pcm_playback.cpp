// SPDX-License-Identifier: MIT
// Playback: transfer copies the application's frames straight into the
// relay's out ring. Before start they are only staged in free slots; start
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
#include <algorithm>
#include <cerrno>

#include "sample_convert.h"
#include "velmora_pcm.h"

namespace velmora_alsa {

namespace {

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

// Counts what the relay took of our frames since prepare, and the burst it
// takes next. Frames left in the ring by an earlier run lie before
// start_index and are not ours.
void update_hw(VelmoraPcm &p) {
    uint32_t r = read_index(p);
    int32_t ahead = static_cast<int32_t>(r + upcoming(p, r) - p.counted_index);
    int32_t limit = static_cast<int32_t>(p.published_index - p.counted_index);
    ahead = std::min(ahead, limit);
    if (ahead > 0) {
        p.hw_total += static_cast<uint32_t>(ahead);
        p.counted_index += static_cast<uint32_t>(ahead);
    }
}

int pb_start(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_gone(p)) return disconnected(p);
    publish(p);
    p.phase.store(Phase::running, std::memory_order_release);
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
    if (relay_gone(p)) return disconnected(p);
    int rc = ask_pause(p, enable != 0);
    if (rc == VELMORA_ERROR_DISCONNECTED) return disconnected(p);
    return rc == VELMORA_OK ? 0 : -EIO;
}

int pb_stop(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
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
    return 0;
}

int pb_prepare(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_gone(p)) return disconnected(p);
    if (p.phase.load(std::memory_order_relaxed) == Phase::running) pb_stop(io);
    // A whole buffer must fit beside what an earlier run left in the ring,
    // or transfer could take less than ALSA offers. That remainder is at
    // most one buffer being played out (silence after a stop), so the wait
    // is bounded by the ring's length in real time.
    uint64_t buffer = p.buffer_size.load(std::memory_order_relaxed);
    uint32_t keep = buffer >= p.out_max_fill ? 0 : p.out_max_fill - static_cast<uint32_t>(buffer);
    uint32_t residue = std::min(p.published_index - read_index(p), p.out_max_fill);
    if (residue > keep) {
        int32_t timeout_ms = static_cast<int32_t>(residue / 48) + 2000;
        int rc = wait_out_fill_at_most(p, keep, timeout_ms);
        if (rc == -ENODEV) return rc;
        if (rc != VELMORA_OK) {
            SNDERR("velmora: the relay does not play the ring (%s)", velmora_strerror(rc));
            return -EIO;
        }
    }
    p.start_index = p.published_index;
    p.stage_index.store(p.published_index, std::memory_order_relaxed);
    p.write_pos = p.published_index;
    p.counted_index = p.published_index;
    p.hw_total = 0;
    p.appl_total = 0;
    p.phase.store(Phase::prepared, std::memory_order_release);
    nudge_helper(p);
    return 0;
}

snd_pcm_sframes_t pb_pointer(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_known_gone(p)) {
        // A pointer error would make ioplug declare an xrun, which recover
        // could clear; the position as it was keeps DISCONNECTED in force.
        disconnected(p);
        return static_cast<snd_pcm_sframes_t>(p.hw_total % p.boundary);
    }
    Phase ph = p.phase.load(std::memory_order_relaxed);
    if (ph == Phase::xrun) return -EPIPE;
    update_hw(p);
    if (ph == Phase::running && p.stop_threshold < p.boundary && !p.paused.load(std::memory_order_relaxed)) {
        // ALSA's rule: the stream has run dry once the application's room
        // reaches the stop threshold (by default the whole buffer). The
        // room counts only what the relay really took, not the burst
        // counted ahead: that burst is still there to play.
        uint64_t buffer = p.buffer_size.load(std::memory_order_relaxed);
        uint64_t not_taken = static_cast<uint32_t>(std::max<int32_t>(
            static_cast<int32_t>(p.counted_index - read_index(p)), 0));
        uint64_t taken = p.hw_total > not_taken ? p.hw_total - not_taken : 0;
        uint64_t pending = p.appl_total > taken ? p.appl_total - taken : 0;
        uint64_t avail = buffer > pending ? buffer - pending : 0;
        if (avail >= p.stop_threshold) {
            p.phase.store(Phase::xrun, std::memory_order_release);
            nudge_helper(p);
            return -EPIPE;
        }
    }
    return static_cast<snd_pcm_sframes_t>(p.hw_total % p.boundary);
}

// Writes n frames at write_pos; the frames of indices the relay has
// already passed (after a rewind) are dropped. src = nullptr: silence. A
// refusal is ignored: a released ring takes no frames, and the relay's loss
// is noticed apart.
void write_frames(VelmoraPcm &p, const char *src, uint32_t n) {
    if (!src || p.format == SND_PCM_FORMAT_FLOAT_LE) {
        (void)velmora_client_stage(p.client, p.write_pos, reinterpret_cast<const float *>(src), n);
    } else {
        // Integer frames go through a small buffer of ring floats.
        constexpr uint32_t kChunk = 256;
        float scratch[2 * kChunk];
        for (uint32_t done = 0; done < n;) {
            uint32_t count = std::min(kChunk, n - done);
            to_float(p.format, src + size_t{done} * kFrameBytes, scratch, count);
            (void)velmora_client_stage(p.client, p.write_pos + done, scratch, count);
            done += count;
        }
    }
    p.write_pos += n;
    p.appl_total += n;
    if (static_cast<int32_t>(p.write_pos - p.stage_index.load(std::memory_order_relaxed)) > 0)
        p.stage_index.store(p.write_pos, std::memory_order_relaxed);
}

// Room for new frames: the rewound span still ours to rewrite plus the
// ring's free room, up to what it may hold queued (velmora_ring_max_fill).
uint32_t writable(const VelmoraPcm &p) {
    uint32_t rewound = p.stage_index.load(std::memory_order_relaxed) - p.write_pos;
    return std::min(rewound, p.out_max_fill) + (p.out_max_fill - queued(p));
}

// ALSA moves its application pointer itself on a rewind or a forward; this
// brings write_pos along. A forward skips frames: they play as silence.
void follow_appl(VelmoraPcm &p, const snd_pcm_ioplug_t *io) {
    const uint64_t mine = p.appl_total % p.boundary, alsa = io->appl_ptr % p.boundary;
    if (mine == alsa) return;
    uint64_t back = (mine + p.boundary - alsa) % p.boundary;
    uint64_t rewindable = p.appl_total > p.hw_total ? p.appl_total - p.hw_total : 0;
    if (back <= rewindable) {
        p.appl_total -= back;
        p.write_pos -= static_cast<uint32_t>(back);
        return;
    }
    uint64_t forward = (alsa + p.boundary - mine) % p.boundary;
    write_frames(p, nullptr, static_cast<uint32_t>(std::min<uint64_t>(forward, writable(p))));
}

snd_pcm_sframes_t pb_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                              snd_pcm_uframes_t size) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_known_gone(p)) return disconnected(p);
    if (p.phase.load(std::memory_order_relaxed) == Phase::xrun) return -EPIPE;
    follow_appl(p, io);
    // Interleaved stereo: one area per channel over the same frames.
    const char *src = static_cast<const char *>(areas[0].addr) + areas[0].first / 8 + offset * areas[0].step / 8;
    uint32_t n = static_cast<uint32_t>(std::min<snd_pcm_uframes_t>(size, writable(p)));
    write_frames(p, src, n);
    Phase ph = p.phase.load(std::memory_order_relaxed);
    if (ph == Phase::running || ph == Phase::draining) publish(p);
    return n;
}

int pb_drain(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_gone(p)) return disconnected(p);
    // ioplug has started a prepared stream before it calls us.
    publish(p);
    // Our last frame is published: the ring running dry from here is the end,
    // not an underrun. A write after a later prepare plays on as before.
    (void)velmora_client_control(p.client, VELMORA_CTL_DRAINING, 0);
    p.phase.store(Phase::draining, std::memory_order_release);
    nudge_helper(p);
    uint32_t left = std::min(p.published_index - read_index(p), p.out_max_fill);
    if (left == 0) return 0;
    if (io->nonblock) return -EAGAIN;
    // The relay takes frames in real time; allow the queue's length plus
    // slack for a stream being replaced.
    int32_t timeout_ms = static_cast<int32_t>(left / 48) + 3000;
    int rc = wait_out_fill_at_most(p, 0, timeout_ms);
    if (rc == -ENODEV) return rc;
    if (rc != VELMORA_OK) {
        SNDERR("velmora: drain: the relay did not play the ring out (%s)", velmora_strerror(rc));
        return -EIO;
    }
    return 0;
}

int pb_delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_known_gone(p)) return disconnected(p);
    // Everything between the relay's read position and our newest frame,
    // plus the device buffer the frames still pass. Never an error: a
    // caller asking for the delay during an xrun gets what is queued.
    int32_t device = out_stats(p).device_buffer;
    *delayp = static_cast<snd_pcm_sframes_t>(queued(p)) + std::max(device, 0);
    return 0;
}

} // namespace

int64_t ready_frames(const VelmoraPcm &p) {
    if (p.playback) {
        // As the pointer sees it: once started, the next burst is taken.
        uint64_t buffer = p.buffer_size.load(std::memory_order_relaxed);
        uint32_t q = queued(p);
        Phase ph = p.phase.load(std::memory_order_acquire);
        if (ph == Phase::running || ph == Phase::draining) q -= std::min(q, p.burst);
        return buffer > q ? static_cast<int64_t>(buffer - q) : 0;
    }
    int32_t n = velmora_client_in_available(p.client);
    return n < 0 ? -1 : n;
}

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
