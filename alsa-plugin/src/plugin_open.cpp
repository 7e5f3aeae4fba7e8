// SPDX-License-Identifier: MIT
// Entry point of libasound_module_pcm_velmora.so: `type velmora` in the ALSA
// configuration; each opened PCM connects to the relay once it first starts
// or transfers (relay_connect.cpp).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <new>

#include "pcm_limits.h"
#include "plugin_config.h"
#include "velmora_pcm.h"

namespace velmora_alsa {

namespace {

constexpr unsigned kMaxPeriods = 1024;

static const unsigned kAccesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};

// Native: the relay's rate and channels are fixed. Both formats taken are 8
// bytes a frame like the ring's own, so the byte bounds ioplug works with
// are the frame limits exactly, the same in either format (other formats
// are converted ahead of the plugin, by plug in velmora_raw).
int set_native_constraints(VelmoraPcm &p, unsigned rate, const PcmLimits &l) {
    const unsigned *accesses = kAccesses;
    // Float is the ring's own; S32_LE is converted in transfer.
    static const unsigned formats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S32_LE};
    constexpr unsigned fb = kFrameBytes;
    int rc;
    snd_pcm_ioplug_t *io = &p.io;
    if ((rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, accesses)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 2, formats)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, rate, rate)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, l.min_period * fb,
                                              l.max_period * fb)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, l.min_buffer * fb,
                                              l.max_buffer * fb)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, kMaxPeriods)) < 0)
        return rc;
    return 0;
}

// Converting: every rate, format and channel count the conversion takes;
// buffers bounded in bytes (pcm_limits.h).
int set_converting_constraints(VelmoraPcm &p) {
    static const unsigned formats[] = {SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_LE, SND_PCM_FORMAT_S24_3LE,
                                       SND_PCM_FORMAT_S32_LE, SND_PCM_FORMAT_FLOAT_LE};
    const ByteLimits &l = kConvertingLimits;
    int rc;
    snd_pcm_ioplug_t *io = &p.io;
    if ((rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, kAccesses)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 5, formats)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, kMaxChannels)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, kMinRate, kMaxRate)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, l.min_period, l.max_period)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, l.min_buffer, l.max_buffer)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, l.max_periods)) < 0)
        return rc;
    return 0;
}

int open_pcm(const char *name, snd_config_t *conf, snd_pcm_stream_t stream, int mode, snd_pcm_t **pcmp) {
    auto *p = new (std::nothrow) VelmoraPcm;
    if (!p) return -ENOMEM;
    // In place: the hello's options point into the config's own strings.
    int rc = parse_config(conf, &p->cfg);
    if (rc < 0) {
        delete p;
        return rc;
    }
    const bool playback = stream == SND_PCM_STREAM_PLAYBACK;
    if (!playback) {
        // Every client gets an output stream, a recording one too. Ours
        // stays silent: nothing is ever written to its ring, and without
        // the adaptive flags its underruns (every callback) grow neither
        // the fill target nor the device buffer, nor does the watchdog
        // replace it; power saving lets the device call it least often.
        velmora_client_options &o = p->cfg.options;
        o.flags |= VELMORA_FLAG_MIC;
        o.flags &= ~(VELMORA_FLAG_ADAPTIVE | VELMORA_FLAG_DECAY | VELMORA_FLAG_WATCHDOG);
        o.perf = 2;
    }
    if ((rc = find_relay(*p)) < 0) {
        delete p;
        return rc;
    }
    p->playback = playback;
    p->native = p->cfg.native;
    // The relay is not reached here (velmora_pcm.h): what the ack would
    // tell is taken from the ring's fixed layout until connect_relay.
    p->out_max_fill = velmora_ring_max_fill(kOutRingFrames);
    p->wake_ring = playback ? VELMORA_RING_OUT : VELMORA_RING_IN;
    if ((rc = poll_fd_open(*p)) < 0) {
        delete p;
        return rc;
    }

    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "velmora-relay";
    p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    p->io.mmap_rw = 0;
    p->io.callback = playback ? &playback_callbacks : &capture_callbacks;
    p->io.private_data = p;
    p->io.poll_fd = p->event_fd;
    // The eventfd is always writable; what signals is its being readable,
    // in both directions. poll_revents turns that into POLLOUT for playback.
    p->io.poll_events = POLLIN;
    rc = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (rc < 0) {
        helper_stop(*p);
        delete p;
        return rc;
    }
    // From here on common_close (through snd_pcm_close) owns p.
    // The out ring always runs at 48000 Hz; the in ring at the rate the
    // relay asks its capture stream for, until the ack tells the rate the
    // device granted (converted from, relay_connect.cpp).
    unsigned rate = playback ? VELMORA_SAMPLE_RATE : kCaptureRate;
    p->ring_rate = rate;
    p->rate = rate;
    PcmLimits limits = playback ? playback_limits(p->out_max_fill, kNominalBurst)
                                : capture_limits(velmora_ring_max_fill(kCaptureRingFrames),
                                                 static_cast<int32_t>(kCaptureRate), kNominalBurst);
    rc = p->native ? set_native_constraints(*p, rate, limits) : set_converting_constraints(*p);
    if (rc < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return rc;
    }
    *pcmp = p->io.pcm;
    return 0;
}

} // namespace

// Sets up the conversion for the application's format, channels and rate,
// and sizes the FIFO for its buffer: everything the transfers need is
// allocated here.
int common_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
    VelmoraPcm &p = pcm_of(io);
    std::lock_guard<std::mutex> g(p.stage_lock);
    p.phase.store(Phase::setup, std::memory_order_release);
    SampleLayout layout;
    if (!make_layout(io->format, io->channels, &layout)) return -EINVAL;
    p.layout = layout;
    p.rate = io->rate;
    bool ok = p.playback ? p.converter.configure(p.rate, p.ring_rate) : p.converter.configure(p.ring_rate, p.rate);
    if (!ok) return -ENOMEM;
    p.buffer_size.store(io->buffer_size, std::memory_order_relaxed);
    return size_fifo(p);
}

int size_fifo(VelmoraPcm &p) {
    // Playback: the buffer in ring frames, the burst the pointer counts
    // ahead and slack for the converter; capture: the buffer and slack.
    constexpr uint32_t kSlack = 4096;
    const uint64_t buffer = p.buffer_size.load(std::memory_order_relaxed);
    uint64_t frames = p.playback ? app_to_ring(p, buffer) + p.burst + kSlack : buffer + kSlack;
    try {
        p.fifo.reserve(static_cast<uint32_t>(std::min<uint64_t>(frames, UINT32_MAX / 2)));
    } catch (const std::bad_alloc &) {
        return -ENOMEM;
    }
    return 0;
}

int common_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
    VelmoraPcm &p = pcm_of(io);
    snd_pcm_uframes_t v;
    if (snd_pcm_sw_params_get_boundary(params, &v) >= 0) p.boundary = v;
    if (snd_pcm_sw_params_get_stop_threshold(params, &v) >= 0) p.stop_threshold = v;
    if (snd_pcm_sw_params_get_avail_min(params, &v) >= 0) p.avail_min.store(std::max<snd_pcm_uframes_t>(v, 1));
    if (p.boundary == 0) p.boundary = io->buffer_size; // never divide by 0
    idle_poll_update(p);                                 // avail_min may have moved
    return 0;
}

int common_close(snd_pcm_ioplug_t *io) {
    VelmoraPcm *p = &pcm_of(io);
    helper_stop(*p);
    if (p->client) {
        if (!p->playback && p->mic_on) velmora_client_control(p->client, VELMORA_CTL_MIC_OFF, 0);
        velmora_client_close(p->client);
    }
    delete p;
    return 0;
}

} // namespace velmora_alsa

// alsa-lib looks up the open function and its version tag by name; they
// are the only symbols the library exports.
#pragma GCC visibility push(default)
extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(velmora) {
    (void)root;
    return velmora_alsa::open_pcm(name, conf, stream, mode, pcmp);
}
extern "C" {
SND_PCM_PLUGIN_SYMBOL(velmora);
}
#pragma GCC visibility pop
