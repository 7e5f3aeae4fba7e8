// SPDX-License-Identifier: MIT
// One opened velmora PCM: the ioplug record, the relay connection and the
// positions the callbacks share with the poll helper thread.
//
// Positions are counted in frames since the latest prepare, like ALSA's own
// pointers, but as 64-bit totals; ALSA is given them modulo its boundary.
// The ALSA thread owns everything here except the atomics, which the poll
// helper thread reads (and `raised`, which both sides write).
#pragma once

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>

#include <atomic>
#include <cstdint>
#include <thread>

#include "velmora/client.h"

namespace velmora_alsa {

// Bytes of a stereo frame, in the ring and in either format taken.
inline constexpr unsigned kFrameBytes = VELMORA_CHANNELS * sizeof(float);

// What the helper thread needs to know of the stream's state.
enum class Phase : int { setup, prepared, running, draining, xrun };

struct VelmoraPcm {
    snd_pcm_ioplug_t io{};
    velmora_client *client = nullptr;
    bool playback = true;
    uint32_t out_max_fill = 0;                 // frames the out ring may hold queued: velmora_ring_max_fill of its capacity
    int wake_ring = VELMORA_RING_OUT;          // ring whose steps the helper sleeps on

    // Set by hw_params and sw_params.
    snd_pcm_format_t format = SND_PCM_FORMAT_FLOAT_LE; // the application's; the ring is always float
    uint32_t burst = 0;                        // frames the relay takes per callback (from the ack)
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

    // Playback ring indices (uint32, free-running like the ring's own).
    uint32_t start_index = 0;                  // write_index at prepare: our first frame
    std::atomic<uint32_t> stage_index{0};      // furthest index transfer has filled
    uint32_t write_pos = 0;                    // index the next frame goes to; behind stage_index after a rewind
    uint32_t published_index = 0;              // write_index as we last stored it
    uint32_t counted_index = 0;                // ring index up to which hw_total counts (up to a burst past read_index)
    uint64_t hw_total = 0;                     // frames the relay took since prepare, and the burst it takes next
    uint64_t appl_total = 0;                   // frames transfer took since prepare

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
// frames for capture), or -1 when the stream is in xrun.
int64_t ready_frames(const VelmoraPcm &p);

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

int helper_start(VelmoraPcm &p);
void helper_stop(VelmoraPcm &p);

extern const snd_pcm_ioplug_callback_t playback_callbacks;
extern const snd_pcm_ioplug_callback_t capture_callbacks;

// Shared by both directions.
int common_sw_params(snd_pcm_ioplug_t *io, snd_pcm_sw_params_t *params);
int common_hw_params(snd_pcm_ioplug_t *io, snd_pcm_hw_params_t *params);
int common_poll_revents(snd_pcm_ioplug_t *io, struct pollfd *pfd, unsigned int nfds, unsigned short *revents);
int common_close(snd_pcm_ioplug_t *io);

inline VelmoraPcm &pcm_of(snd_pcm_ioplug_t *io) { return *static_cast<VelmoraPcm *>(io->private_data); }

} // namespace velmora_alsa
