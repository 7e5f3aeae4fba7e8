// SPDX-License-Identifier: MIT
// One opened velmora PCM: the ioplug record, the relay connection and the
// positions the callbacks share with the poll helper thread.
//
// Positions are counted in frames since the latest prepare, like ALSA's own
// pointers, but as 64-bit totals; ALSA is given them modulo its boundary.
// Application positions (appl_total, delivered, ALSA's pointers) count
// frames at the application's rate; ring positions (the indices, hw_total,
// made) count ring frames at the ring's rate.
//
// The relay is reached only once the stream really needs it: at the first
// start or transfer (connect_relay). Opening, hw_params, sw_params, prepare
// and close before that touch no relay, so a program that probes the device
// (opens it, asks for parameters, prepares it and closes it again) costs the
// relay nothing: no hello, no output stream. Until then `client` is null, the
// limits are those of the ring's fixed layout (pcm_limits.h), nothing has
// been written or captured, and the poll descriptor is kept by the ALSA
// thread itself (idle_poll_update); the helper thread runs only while
// connected.
//
// Threads: the ALSA thread (the application's, in the callbacks) and the
// poll helper. Fields under "stage_lock" are touched by both, each with the
// lock held: the helper moves frames the out ring could not hold yet from
// the FIFO into the ring (playback), or converts captured frames from the in
// ring into the FIFO (capture), so that a buffer larger than the ring plays
// and records whether or not the application calls in. The atomics are read
// without the lock; everything else is the ALSA thread's.
#pragma once

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>

#include "frame_fifo.h"
#include "pcm_limits.h"
#include "plugin_config.h"
#include "rate_converter.h"
#include "sample_convert.h"
#include "velmora/client.h"

namespace velmora_alsa {

// Bytes of a ring frame (stereo float), and of an application frame in
// both formats the native mode takes (FLOAT_LE, S32_LE).
inline constexpr unsigned kFrameBytes = VELMORA_CHANNELS * sizeof(float);

// What the helper thread needs to know of the stream's state.
enum class Phase : int { setup, prepared, running, draining, xrun };

struct VelmoraPcm {
    snd_pcm_ioplug_t io{};
    PluginConfig cfg;                          // the PCM's fields; the hello is made of them at connect_relay
    velmora_client *client = nullptr;          // null until connect_relay; then fixed until close
    bool playback = true;
    bool native = false;                       // the relay's own rate, stereo, FLOAT_LE/S32_LE only (field `native`)
    uint32_t out_max_fill = 0;                 // frames the out ring may hold queued: velmora_ring_max_fill of its capacity
    int wake_ring = VELMORA_RING_OUT;          // ring whose steps the helper sleeps on

    // Set by hw_params and sw_params.
    SampleLayout layout;                       // the application's format and channels; the ring is stereo float
    uint32_t rate = VELMORA_SAMPLE_RATE;       // the application's rate, Hz
    uint32_t ring_rate = VELMORA_SAMPLE_RATE;  // the ring's: 48000 out, the capture rate in
    uint32_t burst = kNominalBurst;            // frames the relay takes per callback (from the ack once connected)
    std::atomic<uint64_t> buffer_size{0};      // frames
    std::atomic<uint64_t> avail_min{1};        // frames
    uint64_t stop_threshold = 0;               // frames; >= boundary = never stop on xrun
    uint64_t boundary = 1;                     // ALSA's pointer wrap, frames; never 0 (a divisor)

    std::atomic<Phase> phase{Phase::setup};
    // The relay has gone (its end of the socket closed, or it released the
    // rings); latched, never cleared. Set by whichever thread notices.
    std::atomic<bool> gone{false};
    // snd_pcm_pause: the relay was asked to hold our stream with the ring as
    // it is, so the ring's not draining is no xrun. ALSA thread writes it.
    std::atomic<bool> paused{false};

    // stage_lock: held by the ALSA thread in every callback that moves frames
    // or reads their positions, and by the helper while it moves frames.
    std::mutex stage_lock;
    RateConverter converter;                   // application rate <-> ring rate
    FrameFifo fifo;                            // playback: ring frames waiting for room; capture: converted frames
    uint64_t made = 0;                         // playback: ring frames converted since prepare (ring and FIFO)
    bool drain_signalled = false;              // playback: the relay was told of this drain (stage_lock)

    // Playback ring indices (uint32, free-running like the ring's own).
    uint32_t start_index = 0;                  // write_index at prepare: our first frame
    std::atomic<uint32_t> stage_index{0};      // furthest index transfer has filled
    uint32_t write_pos = 0;                    // index the next frame goes to; behind stage_index after a rewind
    uint32_t published_index = 0;              // write_index as we last stored it
    uint32_t counted_index = 0;                // ring index up to which hw_total counts (up to a burst past read_index)
    uint64_t hw_total = 0;                     // ring frames the relay took since prepare, and the burst it takes next
    uint64_t appl_total = 0;                   // application frames transfer took since prepare

    // Capture.
    uint64_t delivered = 0;                    // frames copied out of the in ring since prepare, mod boundary
    uint32_t in_underruns_at_start = 0;
    bool mic_on = false;

    // Poll descriptor and its helper thread.
    int event_fd = -1;
    std::atomic<bool> raised{false};           // the eventfd holds a count
    std::atomic<bool> quit{false};
    std::thread helper;
};

// Frames the application may transfer now (room for playback, captured
// frames for capture), or -1 when the stream is in xrun. stage_lock held.
int64_t ready_frames(VelmoraPcm &p);

// The helper's turn (stage_lock held): playback moves FIFO frames into the
// ring, capture converts what the in ring holds into the FIFO.
void helper_work(VelmoraPcm &p);

// The directions' halves of the two above (stage_lock held).
int64_t playback_ready_l(VelmoraPcm &p);
void playback_helper_l(VelmoraPcm &p);
int64_t capture_ready_l(VelmoraPcm &p);
void capture_pump_l(VelmoraPcm &p);

// Application frames <-> ring frames at the two rates.
inline uint64_t ring_to_app(const VelmoraPcm &p, uint64_t ring_frames) {
    return ring_frames * p.rate / p.ring_rate;
}
inline uint64_t app_to_ring(const VelmoraPcm &p, uint64_t app_frames) {
    return (app_frames * p.ring_rate + p.rate / 2) / p.rate;
}

// At open: 0 when a relay can be listening at the socket path, else a
// negative errno after SNDERR said why (no socket there: not running). Looks
// at the path only; nothing reaches the relay.
int find_relay(const VelmoraPcm &p);

// Connects to the relay if this PCM has not yet: the hello, the rings, the
// helper thread. 0, or a negative errno after the reason was reported with
// SNDERR; the PCM is then DISCONNECTED for good (a new open tries again).
// ALSA thread only.
int connect_relay(VelmoraPcm &p);

// Before the connection: makes the poll descriptor readable exactly while
// the application may go on (playback: prepared, the whole buffer free;
// capture: never, nothing is captured before the start), or the relay is
// known gone. No-op once connected (the helper keeps it then). ALSA thread.
void idle_poll_update(VelmoraPcm &p);

// Whether the relay has gone: the latched flag, or else a look at the
// connection (one poll of the socket), which latches it. Any thread.
bool relay_gone(VelmoraPcm &p);
// Only the latched flag, without a system call. Any thread.
inline bool relay_known_gone(const VelmoraPcm &p) { return p.gone.load(std::memory_order_acquire); }
// ALSA thread only: puts the PCM into ALSA's DISCONNECTED state, where
// alsa-lib fails every transfer, wait, prepare and recover with -ENODEV,
// and returns -ENODEV.
int disconnected(VelmoraPcm &p);
// Sleeps until the out ring holds at most n frames: VELMORA_OK, -ENODEV once
// the relay has gone (the PCM is then disconnected), or the library's
// time-out. ALSA thread only.
int wait_out_fill_at_most(VelmoraPcm &p, uint32_t n, int32_t timeout_ms);

// Makes the helper thread look at the state again now.
void nudge_helper(VelmoraPcm &p);

// The poll descriptor (at open) and the helper thread (at connect_relay).
int poll_fd_open(VelmoraPcm &p);
int helper_start(VelmoraPcm &p);
// Ends the helper thread, if one runs, and closes the poll descriptor.
void helper_stop(VelmoraPcm &p);

extern const snd_pcm_ioplug_callback_t playback_callbacks;
extern const snd_pcm_ioplug_callback_t capture_callbacks;

// Shared by both directions.
int common_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params);
int common_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *params);
int common_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents);
int common_close(snd_pcm_ioplug_t *io);
// Sizes the FIFO for the buffer hw_params set and the burst known now.
int size_fifo(VelmoraPcm &p);

inline VelmoraPcm &pcm_of(snd_pcm_ioplug_t *io) { return *static_cast<VelmoraPcm *>(io->private_data); }

} // namespace velmora_alsa
