// SPDX-License-Identifier: MIT
// The PCM's one connection to the relay, made when the stream first needs
// it: its first start or transfer. Programs probe a device by opening it,
// setting parameters (alsa-lib's hw_params prepares too) and closing it
// again, several times per device and direction (PortAudio's scan, browsers,
// toolkits); each hello would make the relay open and start an AAudio
// stream, tens of milliseconds on a phone, for nothing.
//
// What can be known without the relay is known at open: whether anything
// can listen at the socket path at all (find_relay), so that a program
// without a relay fails to open the device as before, and can fall back to
// another or go on without sound, instead of failing at its first write.
//
// Up to the connection nothing has been written or captured, so it only
// adopts what the ack fixes (the burst, the rings' bounds, the capture rate)
// and starts counting at the indices the relay made. A failure is reported
// once, with its reason, and leaves the PCM DISCONNECTED like a vanished
// device: every later call fails with -ENODEV instead of asking the relay
// again (which, for a refused hello, would be one more stream open a call).
#include <algorithm>
#include <cerrno>
#include <climits>

#include "velmora_pcm.h"

namespace velmora_alsa {

namespace {

constexpr uint64_t kPowerSavingWishMs = 80;  // the relay's threshold: four 20 ms mixer bursts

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

// The failure is latched: DISCONNECTED, the poll descriptor raised with
// POLLERR for anyone who sleeps on it.
int refuse(VelmoraPcm &p, int code) {
    disconnected(p);
    return code;
}

// Playback writes the out ring by ring index: transfer stages the
// application's frames in the slots and publishes write_index only once the
// stream has started, which the library's plain write cannot do. Never more
// queued than velmora_ring_max_fill: across the index wrap a slot comes
// round sooner than a whole ring. Our positions begin at the relay's
// write_index; the FIFO grows when the real burst (which the pointer counts
// ahead) exceeds the nominal one it was sized for.
int adopt_out_ring(VelmoraPcm &p, const velmora_ack_info &ack) {
    p.out_max_fill = velmora_ring_max_fill(ack.out_capacity);
    velmora_ring_stats out{};
    velmora_client_out_stats(p.client, &out);
    const uint32_t published = out.write_index;
    p.published_index = published;
    p.start_index = published;
    p.stage_index.store(published, std::memory_order_relaxed);
    p.write_pos = published;
    p.counted_index = published;
    return p.burst > kNominalBurst ? size_fifo(p) : 0;
}

// Capture: convert from the rate the in ring has, if the device granted the
// relay another than the one assumed so far.
int adopt_in_ring(VelmoraPcm &p, const velmora_ack_info &ack) {
    const uint32_t rate = ack.in_rate > 0 ? static_cast<uint32_t>(ack.in_rate) : kCaptureRate;
    if (rate == p.ring_rate) return 0;
    p.ring_rate = rate;
    return p.converter.configure(p.ring_rate, p.rate) ? 0 : -ENOMEM;
}

// A program that buffers long (aplay's 500 ms) may let the phone sleep: half
// its buffer time in the device once that half is 80 ms or more, which the
// relay serves in power saving mode (20 ms bursts); below, the preset's.
int32_t device_wish_ms(const VelmoraPcm &p, int32_t preset_ms) {
    const uint64_t rate = p.rate > 0 ? p.rate : VELMORA_SAMPLE_RATE;
    const uint64_t half_ms = p.buffer_size.load(std::memory_order_relaxed) * 1000 / rate / 2;
    if (half_ms < kPowerSavingWishMs) return preset_ms;
    return static_cast<int32_t>(std::min<uint64_t>(half_ms, INT32_MAX));
}

} // namespace

int find_relay(const VelmoraPcm &p) {
    velmora_connect_error err{};
    int rc = velmora_client_find_relay(&p.cfg.options, &err);
    if (rc == VELMORA_OK) return 0;
    SNDERR("velmora: cannot use the relay: %s", err.message);
    return connect_error_code(rc);
}

int connect_relay(VelmoraPcm &p) {
    if (p.client) return 0;
    if (relay_known_gone(p)) return -ENODEV;
    if (p.playback && !p.cfg.ms_given) p.cfg.options.ms = device_wish_ms(p, p.cfg.preset_ms);
    velmora_connect_error err{};
    int rc = velmora_client_connect(&p.cfg.options, &p.client, &err);
    if (rc != VELMORA_OK) {
        SNDERR("velmora: cannot use the relay: %s", err.message);
        return refuse(p, connect_error_code(rc));
    }
    velmora_ack_info ack{};
    velmora_client_ack(p.client, &ack);
    if (!p.playback && ack.in_capacity == 0) {
        SNDERR("velmora: the relay has no microphone to give (its capture stream could not be opened)");
        velmora_client_close(p.client);
        p.client = nullptr;
        return refuse(p, -ENODEV);
    }
    p.burst = ack.frames_per_burst > 0 ? static_cast<uint32_t>(ack.frames_per_burst) : kNominalBurst;
    rc = p.playback ? adopt_out_ring(p, ack) : adopt_in_ring(p, ack);
    if (rc == 0) rc = helper_start(p);
    if (rc < 0) {
        SNDERR("velmora: cannot set up the relay connection: %s", snd_strerror(rc));
        velmora_client_close(p.client);
        p.client = nullptr;
        return refuse(p, rc);
    }
    return 0;
}

} // namespace velmora_alsa
