// SPDX-License-Identifier: MIT
// Capture: frames come out of the relay's in ring. The relay counts us as a
// microphone consumer only between CTL_MIC_ON (start) and CTL_MIC_OFF
// (stop), so the shared capture stream runs only while someone records.
//
// With mmap access ioplug asks for the whole readable span on every avail
// update, also for frames it was already given, so `delivered` remembers how
// far the mmap buffer holds ring frames and only the span beyond it is
// copied.
#include <algorithm>
#include <cerrno>

#include "sample_convert.h"
#include "velmora_pcm.h"

namespace velmora_alsa {

namespace {

uint32_t in_underruns(const VelmoraPcm &p) {
    velmora_ring_stats s{};
    velmora_client_in_stats(p.client, &s);
    return s.underruns;
}

// Drops whatever the ring holds: captured before this start, it is old.
void flush(VelmoraPcm &p) {
    float scratch[2 * 256];
    while (velmora_client_read(p.client, scratch, 256) > 0) {
    }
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

// Up to n frames out of the ring into the application's format: float
// straight from the ring, the integer formats through a small buffer.
int32_t read_frames(VelmoraPcm &p, char *dst, uint32_t n) {
    if (p.format == SND_PCM_FORMAT_FLOAT_LE) return velmora_client_read(p.client, reinterpret_cast<float *>(dst), n);
    constexpr uint32_t kChunk = 256;
    float scratch[2 * kChunk];
    uint32_t done = 0;
    while (done < n) {
        int32_t got = velmora_client_read(p.client, scratch, std::min(kChunk, n - done));
        if (got < 0) return done ? static_cast<int32_t>(done) : got;
        if (got == 0) break;
        from_float(p.format, scratch, dst + size_t{done} * kFrameBytes, static_cast<uint32_t>(got));
        done += static_cast<uint32_t>(got);
    }
    return static_cast<int32_t>(done);
}

int cap_start(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_gone(p)) return disconnected(p);
    flush(p);
    p.in_underruns_at_start = in_underruns(p);
    mic(p, true);
    p.phase.store(Phase::running, std::memory_order_release);
    nudge_helper(p);
    return 0;
}

int cap_stop(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    p.phase.store(Phase::setup, std::memory_order_release);
    mic(p, false);
    return 0;
}

int cap_prepare(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_gone(p)) return disconnected(p);
    mic(p, false);
    flush(p);
    p.delivered = 0;
    p.phase.store(Phase::prepared, std::memory_order_release);
    nudge_helper(p);
    return 0;
}

snd_pcm_sframes_t cap_pointer(snd_pcm_ioplug_t *io) {
    VelmoraPcm &p = pcm_of(io);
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
    // the ring for later.
    uint64_t offer = std::min<uint64_t>(static_cast<uint64_t>(fill), buffer > held ? buffer - held : 0);
    return static_cast<snd_pcm_sframes_t>(mod_boundary(p, p.delivered + offer));
}

snd_pcm_sframes_t cap_transfer(snd_pcm_ioplug_t *io, const snd_pcm_channel_area_t *areas, snd_pcm_uframes_t offset,
                               snd_pcm_uframes_t size) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_known_gone(p)) return disconnected(p);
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
    int32_t n = read_frames(p, dst, static_cast<uint32_t>(size - skip));
    if (n < 0) return n == VELMORA_ERROR_CLOSED ? disconnected(p) : -EIO;
    p.delivered = mod_boundary(p, p.delivered + static_cast<uint64_t>(n));
    return static_cast<snd_pcm_sframes_t>(skip + static_cast<uint64_t>(n));
}

int cap_drain(snd_pcm_ioplug_t *) { return 0; } // ioplug stops the stream afterwards

int cap_delay(snd_pcm_ioplug_t *io, snd_pcm_sframes_t *delayp) {
    VelmoraPcm &p = pcm_of(io);
    if (relay_known_gone(p)) return disconnected(p);
    int32_t fill = velmora_client_in_available(p.client);
    *delayp = static_cast<snd_pcm_sframes_t>(pending(p)) + std::max(fill, 0);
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
