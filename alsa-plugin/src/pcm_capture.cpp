// SPDX-License-Identifier: MIT
// Capture: frames come out of the relay's in ring. The relay counts us as a
// microphone consumer only between CTL_MIC_ON (start) and CTL_MIC_OFF
// (stop), so the shared capture stream runs only while someone records.
//
// Captured frames are converted from the capture rate to the application's
// (rate_converter.h) into the FIFO as they come, by whichever thread looks
// first: the application's in the callbacks, or the helper on each step of
// the in ring, so that a buffer longer than the in ring loses nothing while
// the application sleeps. Transfer takes them out of the FIFO into the
// application's format and channels (sample_convert.h). The FIFO holds a
// buffer and a converted chunk; when it is full, conversion waits, the in
// ring fills, and the relay's dropping frames there is the overrun.
//
// Every callback holds stage_lock; functions whose names end in _l expect it.
//
// The start connects (velmora_pcm.h): before it nothing is captured, so the
// pointer, the delay and the poll descriptor all say "nothing yet" without
// the relay.
//
// With mmap access ioplug asks for the whole readable span on every avail
// update, also for frames it was already given, so `delivered` remembers how
// far the mmap buffer holds ring frames and only the span beyond it is
// copied.
#include <algorithm>
#include <cerrno>

#include "velmora_pcm.h"

namespace velmora_alsa {

namespace {

// In-ring frames converted at a time, through buffers on the stack, and
// the most frames they may become (a capture rate of 48000 Hz to 192000 Hz
// is 4 times; a lower capture rate converts in smaller steps).
constexpr uint32_t kChunk = 128;
constexpr uint32_t kChunkOut = kChunk * 8 + 8;

uint32_t in_underruns(const VelmoraPcm &p) {
    velmora_ring_stats s{};
    velmora_client_in_stats(p.client, &s);
    return s.underruns;
}

// Drops whatever the ring, the converter and the FIFO hold: captured before
// this start, it is old.
void flush_l(VelmoraPcm &p) {
    float scratch[2 * 256];
    while (velmora_client_read(p.client, scratch, 256) > 0) {
    }
    p.fifo.clear();
    p.converter.reset();
}

uint64_t mod_boundary(const VelmoraPcm &p, uint64_t v) { return v % p.boundary; }

// Frames handed to the ALSA buffer that the application has not taken yet.
uint64_t pending(const VelmoraPcm &p) {
    return mod_boundary(p, p.delivered + p.boundary - p.io.appl_ptr);
}

void mic(VelmoraPcm &p, bool on) {
    if (p.mic_on == on) return;
    velmora_client_control(p.client, on ? VELMORA_CTL_MIC_ON : VELMORA_CTL_MIC_OFF, 0);
    p.mic_on = on;
}

// Up to n frames out of the FIFO into the application's format and channels.
uint32_t take_l(VelmoraPcm &p, char *dst, uint32_t n) {
    uint32_t done = 0;
    while (done < n) {
        uint32_t k = 0;
        const float *f = p.fifo.front(&k);
        k = std::min(k, n - done);
        if (!k) break;
        from_stereo(p.layout, f, dst + size_t{done} * p.layout.frame_bytes, k);
        p.fifo.pop(k);
        done += k;
    }
    return done;
}

} // namespace

// Converts what the in ring holds into the FIFO, as far as the FIFO has
// room; only while the stream runs (before the start the ring holds old
// frames, and the microphone is off).
void capture_pump_l(VelmoraPcm &p) {
    if (p.phase.load(std::memory_order_relaxed) != Phase::running) return;
    float in[2 * kChunk];
    float out[2 * kChunkOut];
    uint32_t step = kChunk;
    while (step > 1 && p.converter.max_out(step) > kChunkOut) step /= 2;
    for (;;) {
        if (p.fifo.room() < p.converter.max_out(step)) break;
        int32_t got = velmora_client_read(p.client, in, step);
        if (got <= 0) break;  // empty, or gone: the pointer notices that
        uint32_t used = 0;
        uint32_t made = p.converter.process(in, static_cast<uint32_t>(got), out, kChunkOut, &used);
        (void)p.fifo.push(out, made);
    }
}

int64_t capture_ready_l(VelmoraPcm &p) {
    if (velmora_client_in_available(p.client) < 0) return -1;
    capture_pump_l(p);
    return p.fifo.size();
}

namespace {

int cap_start(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    if (int rc = connect_relay(p); rc < 0) return rc;
    if (relay_gone(p)) return disconnected(p);
    std::lock_guard<std::mutex> g(p.stage_lock);
    flush_l(p);
    p.in_underruns_at_start = in_underruns(p);
    mic(p, true);
    p.phase.store(Phase::running, std::memory_order_release);
    nudge_helper(p);
    return 0;
}

int cap_stop(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    std::lock_guard<std::mutex> g(p.stage_lock);
    p.phase.store(Phase::setup, std::memory_order_release);
    if (p.client) mic(p, false);
    return 0;
}

int cap_prepare(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_gone(p)) return disconnected(p);
    std::lock_guard<std::mutex> g(p.stage_lock);
    if (!p.client) {
        p.fifo.clear();
        p.converter.reset();
        p.delivered = 0;
        p.phase.store(Phase::prepared, std::memory_order_release);
        return 0;
    }
    mic(p, false);
    // The relay may have adopted another capture rate since (a reopen of
    // its capture stream): convert from the rate the ring has now.
    int32_t in_rate = velmora_client_in_rate(p.client);
    if (in_rate > 0 && static_cast<uint32_t>(in_rate) != p.ring_rate) {
        p.ring_rate = static_cast<uint32_t>(in_rate);
        if (!p.converter.configure(p.ring_rate, p.rate)) return -ENOMEM;
    }
    flush_l(p);
    p.delivered = 0;
    p.phase.store(Phase::prepared, std::memory_order_release);
    nudge_helper(p);
    return 0;
}

snd_pcm_sframes_t cap_pointer(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    std::lock_guard<std::mutex> g(p.stage_lock);
    if (!p.client) {
        if (relay_known_gone(p)) disconnected(p);
        return static_cast<snd_pcm_sframes_t>(p.delivered);
    }
    int32_t fill = velmora_client_in_available(p.client);
    if (relay_known_gone(p) || fill < 0) {
        // As for playback: the position as it was, so that ioplug does
        // not turn the disconnect into an xrun.
        disconnected(p);
        return static_cast<snd_pcm_sframes_t>(p.delivered);
    }
    Phase ph = p.phase.load(std::memory_order_relaxed);
    if (ph == Phase::xrun) return -EPIPE;
    uint64_t buffer = p.buffer_size.load(std::memory_order_relaxed);
    uint64_t held = pending(p);
    if (ph == Phase::running && p.stop_threshold < p.boundary) {
        // Overrun only when frames were lost: the relay found the in ring
        // full and dropped what it brought. The ring holds 200 ms and the
        // buffer at most the ring less a burst, so an application that
        // keeps up loses nothing, whatever its buffer size; frames beyond
        // its buffer wait in the ring (the delay counts them).
        if (in_underruns(p) != p.in_underruns_at_start) {
            p.phase.store(Phase::xrun, std::memory_order_release);
            nudge_helper(p);
            return -EPIPE;
        }
    }
    // Never announce more than the ALSA buffer holds; the rest stays in
    // the FIFO and the ring for later.
    capture_pump_l(p);
    uint64_t offer = std::min<uint64_t>(p.fifo.size(), buffer > held ? buffer - held : 0);
    return static_cast<snd_pcm_sframes_t>(mod_boundary(p, p.delivered + offer));
}

snd_pcm_sframes_t cap_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                               snd_pcm_uframes_t size) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_known_gone(p)) return disconnected(p);
    if (!p.client) return 0; // not started: nothing captured
    std::lock_guard<std::mutex> g(p.stage_lock);
    if (p.phase.load(std::memory_order_relaxed) == Phase::xrun) return -EPIPE;
    uint64_t skip = 0;
    if (io->access == SND_PCM_ACCESS_MMAP_INTERLEAVED) {
        // offset is a position in the mmap buffer at or after appl_ptr.
        uint64_t buffer = io->buffer_size;
        uint64_t start = mod_boundary(p, io->appl_ptr + (offset + buffer - io->appl_ptr % buffer) % buffer);
        skip = mod_boundary(p, p.delivered + p.boundary - start);
        if (skip >= size) return static_cast<snd_pcm_sframes_t>(size);
    }
    char *dst = static_cast<char *>(areas[0].addr) + areas[0].first / 8 + (offset + skip) * areas[0].step / 8;
    capture_pump_l(p);
    uint32_t n = take_l(p, dst, static_cast<uint32_t>(size - skip));
    p.delivered = mod_boundary(p, p.delivered + static_cast<uint64_t>(n));
    return static_cast<snd_pcm_sframes_t>(skip + static_cast<uint64_t>(n));
}

int cap_drain(snd_pcm_ioplug_t *) { return 0; } // ioplug stops the stream afterwards

int cap_delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_known_gone(p)) return disconnected(p);
    if (!p.client) {
        *delayp = 0; // nothing captured yet
        return 0;
    }
    std::lock_guard<std::mutex> g(p.stage_lock);
    // In the ALSA buffer, in the FIFO, in the in ring and in the converter.
    int32_t fill = velmora_client_in_available(p.client);
    uint64_t ring = static_cast<uint32_t>(std::max(fill, 0)) + uint64_t{p.converter.delay_in()};
    *delayp = static_cast<snd_pcm_sframes_t>(pending(p) + p.fifo.size() + ring_to_app(p, ring));
    return 0;
}

} // namespace

const snd_pcm_ioplug_callback_t capture_callbacks = [] {
    snd_pcm_ioplug_callback_t cb{};
    cb.start = cap_start;
    cb.stop = cap_stop;
    cb.pointer = cap_pointer;
    cb.transfer = cap_transfer;
    cb.close = common_close;
    cb.hw_params = common_hw_params;
    cb.sw_params = common_sw_params;
    cb.prepare = cap_prepare;
    cb.drain = cap_drain;
    cb.poll_revents = common_poll_revents;
    cb.delay = cap_delay;
    return cb;
}();

} // namespace velmora_alsa
