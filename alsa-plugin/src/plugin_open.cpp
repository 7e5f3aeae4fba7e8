// Entry point of libasound_module_pcm_velmora.so: `type velmora` in the ALSA
// configuration opens one relay connection per PCM.
#include <algorithm>
#include <cerrno>
#include <new>

#include "client_handle.h"
#include "plugin_config.h"
#include "velmora_pcm.h"

namespace velmora_alsa {

namespace {

constexpr unsigned kSmallestFrame = 4;     // bytes, S16_LE stereo
constexpr unsigned kLargestFrame = 8;      // bytes, FLOAT_LE and S32_LE stereo
constexpr unsigned kMinPeriodFrames = 16;  // any period the application likes, down to this
constexpr unsigned kMaxPeriods = 1024;

int connect_error_code(int rc) {
    switch (rc) {
    case VELMORA_ERROR_NOT_RUNNING: return -ECONNREFUSED;
    case VELMORA_ERROR_NO_SOCKET_PATH:
    case VELMORA_ERROR_PATH_TOO_LONG: return -EINVAL;
    case VELMORA_ERROR_TIMEOUT: return -ETIMEDOUT;
    case VELMORA_ERROR_NO_MEMORY: return -ENOMEM;
    case VELMORA_ERROR_REFUSED:
    case VELMORA_ERROR_VERSION_MISMATCH: return -ECONNREFUSED;
    default: return -EIO;
    }
}

// The relay's rate and channels are fixed; buffer limits come from the
// ring: never more than it holds, and for playback at least the client
// library's fill goal plus the smallest period, so the application can
// reach it. ioplug bounds buffer and period in bytes, not frames, so the
// upper bounds count the smallest frame (S16_LE, 4 bytes) and the lower
// ones the largest (8 bytes): in every format the buffer fits the ring.
int set_constraints(VelmoraPcm &p, unsigned rate, unsigned capacity) {
    static const unsigned accesses[] = {SND_PCM_ACCESS_RW_INTERLEAVED, SND_PCM_ACCESS_MMAP_INTERLEAVED};
    // Float is the ring's own; the integer formats are converted in transfer.
    static const unsigned formats[] = {SND_PCM_FORMAT_FLOAT_LE, SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S32_LE};
    unsigned min_buffer = 2 * kMinPeriodFrames;
    if (p.playback) min_buffer = std::max(min_buffer, velmora_client_fill_goal(p.client) + kMinPeriodFrames);
    min_buffer = std::min(min_buffer, capacity);
    int rc;
    snd_pcm_ioplug_t *io = &p.io;
    if ((rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 2, accesses)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 3, formats)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 2, 2)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, rate, rate)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, kMinPeriodFrames * kLargestFrame,
                                              capacity / 2 * kSmallestFrame)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, min_buffer * kLargestFrame,
                                              capacity * kSmallestFrame)) < 0 ||
        (rc = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, kMaxPeriods)) < 0)
        return rc;
    return 0;
}

int open_pcm(const char *name, snd_config_t *conf, snd_pcm_stream_t stream, int mode, snd_pcm_t **pcmp) {
    PluginConfig cfg;
    int rc = parse_config(conf, &cfg);
    if (rc < 0) return rc;
    const bool playback = stream == SND_PCM_STREAM_PLAYBACK;
    if (!playback) cfg.options.flags |= VELMORA_FLAG_MIC;

    auto *p = new (std::nothrow) VelmoraPcm;
    if (!p) return -ENOMEM;
    p->playback = playback;
    velmora_connect_error err{};
    rc = velmora_client_connect(&cfg.options, &p->client, &err);
    if (rc != VELMORA_OK) {
        SNDERR("velmora: cannot use the relay: %s", err.message);
        delete p;
        return connect_error_code(rc);
    }
    velmora_ack_info ack{};
    velmora_client_ack(p->client, &ack);
    if (!playback && ack.in_capacity == 0) {
        SNDERR("velmora: the relay has no microphone to give (its capture stream could not be opened)");
        velmora_client_close(p->client);
        delete p;
        return -ENODEV;
    }
    // Playback writes the out ring itself: transfer copies the
    // application's frames into the slots and publishes write_index only
    // once the stream has started, which the library's write cannot do.
    const velmora::RingAccess &ring = p->client->out.access;
    p->out.header = ring.header();
    p->out.frames = reinterpret_cast<float *>(reinterpret_cast<char *>(ring.header()) + velmora::wire::kRingHeaderSize);
    p->out.capacity = ring.capacity();
    p->wake_header = playback ? ring.header() : p->client->in.access.header();
    uint32_t published = std::atomic_ref<uint32_t>(p->out.header->write_index).load(std::memory_order_relaxed);
    p->published_index = published;
    p->stage_index.store(published, std::memory_order_relaxed);
    p->write_pos = published;

    if ((rc = helper_start(*p)) < 0) {
        velmora_client_close(p->client);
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
        velmora_client_close(p->client);
        delete p;
        return rc;
    }
    // From here on common_close (through snd_pcm_close) owns p.
    // The out ring always runs at 48000 Hz; the in ring at the capture rate.
    unsigned rate = playback ? VELMORA_SAMPLE_RATE : static_cast<unsigned>(ack.in_rate);
    unsigned capacity = playback ? ack.out_capacity : ack.in_capacity;
    rc = set_constraints(*p, rate, capacity);
    if (rc < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return rc;
    }
    *pcmp = p->io.pcm;
    return 0;
}

} // namespace

int common_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *) {
    VelmoraPcm &p = pcm_of(io);
    p.format = io->format;
    p.buffer_size.store(io->buffer_size, std::memory_order_relaxed);
    return 0;
}

int common_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params) {
    VelmoraPcm &p = pcm_of(io);
    snd_pcm_uframes_t v;
    if (snd_pcm_sw_params_get_boundary(params, &v) >= 0) p.boundary = v;
    if (snd_pcm_sw_params_get_stop_threshold(params, &v) >= 0) p.stop_threshold = v;
    if (snd_pcm_sw_params_get_avail_min(params, &v) >= 0) p.avail_min.store(std::max<snd_pcm_uframes_t>(v, 1));
    if (p.boundary == 0) p.boundary = io->buffer_size; // never divide by 0
    return 0;
}

int common_close(snd_pcm_ioplug_t *io) {
    VelmoraPcm *p = &pcm_of(io);
    helper_stop(*p);
    if (!p->playback && p->mic_on) velmora_client_control(p->client, VELMORA_CTL_MIC_OFF, 0);
    velmora_client_close(p->client);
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
