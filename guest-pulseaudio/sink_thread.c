/* SPDX-License-Identifier: MIT */
/* module-velmora-sink's I/O thread: renders into the relay's out ring,
 * woken when the relay has drained it to the wake fill (the time follows
 * from the fill the ring header shows, read at every wake-up), and renders
 * and drops on a clock of its own while there is no relay. */
#include "sink_userdata.h"

#include <sys/stat.h>

#include <pulse/rtclock.h>
#include <pulse/timeval.h>
#include <pulse/util.h>
#include <pulsecore/log.h>
#include <pulsecore/memblock.h>
#include <pulsecore/core-rtclock.h>
#include <pulsecore/core-util.h>

#include "ring_pacing.h"

#define RING_FRAME_BYTES 8u

static size_t sink_frame_size(struct sink_userdata *u) { return pa_frame_size(&u->sink->sample_spec); }

static uint32_t usec_to_frames(pa_usec_t usec) {
    return (uint32_t)(usec * VELMORA_SAMPLE_RATE / PA_USEC_PER_SEC);
}

void sink_initial_latency_range(pa_usec_t *min, pa_usec_t *max) {
    /* 4 ms bursts (the host engine's and a common phone's) and the one
     * burst of device buffer the sink asks for; corrected once a relay
     * says its own. */
    const int32_t burst = 192, device = 192;
    *min = frames_to_usec(sink_min_goal(burst) + device, VELMORA_SAMPLE_RATE);
    *max = 250 * PA_USEC_PER_MSEC;
}

static void update_limits(struct sink_userdata *u) {
    const size_t fs = sink_frame_size(u);
    const sink_plan plan = sink_plan_for(usec_to_frames(u->block_usec), u->device_buffer, u->burst,
                                         u->capacity ? u->capacity : velmora_ring_max_fill(12000));
    pa_sink_set_max_request_within_thread(u->sink, plan.goal * fs);
    pa_sink_set_max_rewind_within_thread(u->sink, plan.goal * fs);
}

/* The latency range follows the relay's device: its buffer grows after
 * xruns and decays back, and the floor a client may have moves with it. */
static void follow_device(struct sink_userdata *u) {
    pa_usec_t min = frames_to_usec(sink_min_goal(u->burst) + u->device_buffer, VELMORA_SAMPLE_RATE);
    pa_usec_t max = frames_to_usec(u->capacity - u->burst + u->device_buffer, VELMORA_SAMPLE_RATE);
    if (max < min) max = min;
    /* Which asks the requested latency again (sink_update_requested_latency):
     * a client at the old floor is brought to the new one. */
    if (min != u->sink->thread_info.min_latency || max != u->sink->thread_info.max_latency)
        pa_sink_set_latency_range_within_thread(u->sink, min, max);
    update_limits(u);
}

static void forget_client(struct sink_userdata *u) {
    velmora_client_close(u->client);
    u->client = NULL;
}

/* The relay went away (or released the ring): the sink goes on rendering
 * and dropping from now on, and the link looks for the relay again. */
static void lose_relay(struct sink_userdata *u, const char *why) {
    pa_log_info("velmora-relay at %s: %s; rendering and dropping until it is back", u->socket_path, why);
    forget_client(u);
    u->drop_until = pa_rtclock_now();
    u->link_wait_until = 0;
    relay_link_want(u->io.link, 1);
}

static void take_connection(struct sink_userdata *u) {
    velmora_client *c = relay_link_take(u->io.link);
    if (!c) return;
    if (!PA_SINK_IS_OPENED(u->sink->thread_info.state) || u->client) {
        velmora_client_close(c);  /* suspended meanwhile */
        return;
    }
    velmora_ack_info ack;
    velmora_ring_stats st;
    if (velmora_client_ack(c, &ack) < 0 || velmora_client_out_stats(c, &st) < 0) {
        velmora_client_close(c);
        relay_link_want(u->io.link, 1);
        return;
    }
    u->client = c;
    u->link_wait_until = 0;
    /* Not the whole ring: where its indices wrap a slot comes round sooner,
     * and the library's staged write stops at that bound. */
    u->capacity = velmora_ring_max_fill(ack.out_capacity);
    u->burst = st.burst > 0 ? st.burst : ack.frames_per_burst;
    u->device_buffer = st.device_buffer > 0 ? st.device_buffer : ack.buffer_frames;
    u->pos = u->published = st.write_index;
    step_clock_reset(&u->steps);
    step_clock_observe(&u->steps, st.callbacks, pa_rtclock_now(), u->burst, VELMORA_SAMPLE_RATE);
    follow_device(u);
    pa_log_info("connected to velmora-relay at %s: burst %d, device buffer %d frames, ring %u frames",
                u->socket_path, u->burst, u->device_buffer, ack.out_capacity);
}

/* Stages one rendered chunk at pos; -1 when the relay released the ring. */
static int stage_chunk(struct sink_userdata *u, pa_memchunk *chunk) {
    pa_memchunk stereo = *chunk;
    if (u->remap) {
        pa_memchunk_reset(&stereo);
        pa_resampler_run(u->remap, chunk, &stereo);
        if (!stereo.memblock) return 0;
    }
    const uint32_t frames = (uint32_t)(stereo.length / RING_FRAME_BYTES);
    const uint8_t *p = pa_memblock_acquire(stereo.memblock);
    int32_t used = velmora_client_stage(u->client, u->pos, (const float *)(p + stereo.index), frames);
    pa_memblock_release(stereo.memblock);
    if (u->remap) pa_memblock_unref(stereo.memblock);
    if (used < 0) return -1;
    u->pos += (uint32_t)used;
    return 0;
}

/* Fills the ring up to the plan's goal; the time until the next wake-up
 * through *sleep_usec. -1 when the relay is gone. */
static int fill_ring(struct sink_userdata *u, pa_usec_t *sleep_usec) {
    velmora_ring_stats st;
    if (velmora_client_out_stats(u->client, &st) < 0 || st.closed) return -1;
    if (st.burst > 0) u->burst = st.burst;
    step_clock_observe(&u->steps, st.callbacks, pa_rtclock_now(), u->burst, VELMORA_SAMPLE_RATE);
    if (st.device_buffer > 0 && st.device_buffer != u->device_buffer) {
        u->device_buffer = st.device_buffer;
        follow_device(u);
    }
    const sink_plan plan = sink_plan_for(usec_to_frames(u->block_usec), u->device_buffer, u->burst, u->capacity);
    const size_t fs = sink_frame_size(u);
    int32_t missing = (int32_t)(st.read_index + plan.goal - u->pos);
    if (missing > (int32_t)plan.wake_fill / 2 || (int32_t)(u->pos - st.read_index) <= (int32_t)plan.wake_fill) {
        while (missing > 0) {
            pa_memchunk chunk;
            pa_sink_render(u->sink, (size_t)missing * fs, &chunk);
            const uint32_t before = u->pos;
            int r = stage_chunk(u, &chunk);
            pa_memblock_unref(chunk.memblock);
            if (r < 0) return -1;
            const int32_t got = (int32_t)(u->pos - before);
            if (got <= 0) break;
            missing -= got;
        }
        if ((int32_t)(u->pos - u->published) > 0) {
            if (velmora_client_publish(u->client, u->pos) < 0) return -1;
            u->published = u->pos;
        }
    }
    const int32_t queued = (int32_t)(u->pos - st.read_index);
    /* At least a tenth of a burst: a ring the relay stopped draining must
     * not spin the thread. */
    const int64_t floor_frames = u->burst / 10 > 0 ? u->burst / 10 : 1;
    const uint64_t floor_usec = frames_to_usec(floor_frames, VELMORA_SAMPLE_RATE);
    const uint64_t wake = step_clock_wake_in(&u->steps, pa_rtclock_now(), queued, plan.wake_fill, u->burst,
                                             VELMORA_SAMPLE_RATE);
    *sleep_usec = wake > floor_usec ? wake : floor_usec;
    return 0;
}

/* Without a relay: the sink renders and drops, as module-null-sink does. */
static void render_and_drop(struct sink_userdata *u, pa_usec_t now) {
    const size_t max_request = u->sink->thread_info.max_request;
    size_t ate = 0;
    while (u->drop_until < now + u->block_usec) {
        pa_memchunk chunk;
        size_t want = pa_usec_to_bytes(now + u->block_usec - u->drop_until, &u->sink->sample_spec);
        pa_sink_render(u->sink, PA_MIN(want, max_request), &chunk);
        u->drop_until += pa_bytes_to_usec(chunk.length, &u->sink->sample_spec);
        ate += chunk.length;
        pa_memblock_unref(chunk.memblock);
        if (ate >= max_request) break;
    }
}

static void process_rewind(struct sink_userdata *u, pa_usec_t now) {
    const size_t fs = sink_frame_size(u);
    size_t nbytes = u->sink->thread_info.rewind_nbytes;
    size_t done = 0;
    if (PA_SINK_IS_OPENED(u->sink->thread_info.state) && nbytes > 0) {
        if (u->client) {
            velmora_ring_stats st;
            if (velmora_client_out_stats(u->client, &st) == 0 && !st.closed) {
                /* Frames the relay has not read may be written again: the
                 * library's staged write drops whatever it reads first. */
                uint32_t frames = sink_rewindable((int32_t)(u->pos - st.read_index), u->burst);
                if ((size_t)frames > nbytes / fs) frames = (uint32_t)(nbytes / fs);
                u->pos -= frames;
                done = (size_t)frames * fs;
            }
        } else if (u->drop_until > now) {
            size_t ahead = pa_usec_to_bytes(u->drop_until - now, &u->sink->sample_spec);
            done = PA_MIN(ahead, nbytes);
            u->drop_until -= pa_bytes_to_usec(done, &u->sink->sample_spec);
        }
    }
    pa_sink_process_rewind(u->sink, done);
}

int sink_process_msg(pa_msgobject *o, int code, void *data, int64_t offset, pa_memchunk *chunk) {
    struct sink_userdata *u = PA_SINK(o)->userdata;
    if (code == PA_SINK_MESSAGE_GET_LATENCY) {
        int64_t usec = 0;
        velmora_ring_stats st;
        if (u->client && velmora_client_out_stats(u->client, &st) == 0) {
            /* What the device holds at this very moment, not its mean: see
             * step_clock.h for why the mean misled libpulse's smoother. */
            const pa_usec_t now = pa_rtclock_now();
            const int32_t burst = st.burst > 0 ? st.burst : u->burst;
            step_clock_observe(&u->steps, st.callbacks, now, burst, VELMORA_SAMPLE_RATE);
            const int32_t queued = (int32_t)(u->pos - st.read_index);
            int64_t frames = (queued > 0 ? queued : 0) +
                             step_clock_device_fill(&u->steps, now,
                                                    st.device_buffer > 0 ? st.device_buffer : u->device_buffer,
                                                    burst, VELMORA_SAMPLE_RATE);
            usec = (int64_t)frames_to_usec(frames, VELMORA_SAMPLE_RATE);
        } else if (!u->client && !u->link_wait_until) {
            usec = (int64_t)u->drop_until - (int64_t)pa_rtclock_now();
        }
        *((int64_t *)data) = usec;
        return 0;
    }
    return pa_sink_process_msg(o, code, data, offset, chunk);
}

int sink_set_state_in_io_thread(pa_sink *s, pa_sink_state_t new_state, pa_suspend_cause_t cause PA_GCC_UNUSED) {
    struct sink_userdata *u = s->userdata;
    const int was_open = PA_SINK_IS_OPENED(s->thread_info.state);
    const int opens = PA_SINK_IS_OPENED(new_state);
    if (!was_open && opens) {
        /* Resume: render and drop until the link has connected. A sink whose
         * latency is long enough asks for half of it in the device, which the
         * relay serves in power saving mode; the connection keeps that mode
         * until the sink suspends. */
        u->drop_until = pa_rtclock_now();
        /* Where the relay's socket is there, the connection comes in a few
         * milliseconds (tens on a phone, for the AAudio open): rendering and
         * dropping meanwhile cut the start off every sound after an idle
         * spell, so the sink renders nothing until it connects, for
         * SINK_RESUME_WAIT_USEC at most. Without a socket it drops at once. */
        struct stat sb;
        u->link_wait_until =
            stat(u->socket_path, &sb) == 0 && S_ISSOCK(sb.st_mode) ? u->drop_until + SINK_RESUME_WAIT_USEC : 0;
        relay_link_set_ms(u->io.link, sink_device_wish_ms(u->block_usec, SINK_LOW_LATENCY_MS));
        relay_link_want(u->io.link, 1);
    } else if (was_open && new_state == PA_SINK_SUSPENDED) {
        /* An idle guest keeps no stream open on the phone. */
        relay_link_want(u->io.link, 0);
        u->link_wait_until = 0;
        forget_client(u);
        velmora_client_close(relay_link_take(u->io.link));
        pa_log_info("suspended: the connection to velmora-relay is closed");
    }
    return 0;
}

void sink_update_requested_latency(pa_sink *s) {
    struct sink_userdata *u = s->userdata;
    u->block_usec = pa_sink_get_requested_latency_within_thread(s);
    if (u->block_usec == (pa_usec_t)-1) u->block_usec = u->default_latency;
    if (u->block_usec < s->thread_info.min_latency) u->block_usec = s->thread_info.min_latency;
    if (u->block_usec > s->thread_info.max_latency) u->block_usec = s->thread_info.max_latency;
    update_limits(u);
}

void sink_thread_func(void *userdata) {
    struct sink_userdata *u = userdata;
    module_io_thread_begin(&u->io);
    u->drop_until = pa_rtclock_now();

    for (;;) {
        const pa_usec_t now = pa_rtclock_now();
        if (PA_UNLIKELY(u->sink->thread_info.rewind_requested)) process_rewind(u, now);

        if (PA_SINK_IS_OPENED(u->sink->thread_info.state)) {
            pa_usec_t sleep_usec = 0;
            if (u->client && fill_ring(u, &sleep_usec) < 0) lose_relay(u, "the ring was released");
            if (u->client) {
                pa_rtpoll_set_timer_relative(u->io.rtpoll, sleep_usec);
            } else if (u->link_wait_until > now) {
                pa_rtpoll_set_timer_absolute(u->io.rtpoll, u->link_wait_until);
            } else {
                if (u->link_wait_until) {
                    /* The relay did not answer in time: drop from now on,
                     * not the whole wait at once. */
                    pa_log_info("velmora-relay at %s did not answer within %u ms; rendering and dropping until it does",
                                u->socket_path, (unsigned)(SINK_RESUME_WAIT_USEC / PA_USEC_PER_MSEC));
                    u->link_wait_until = 0;
                    u->drop_until = now;
                }
                if (u->drop_until <= now) render_and_drop(u, now);
                pa_rtpoll_set_timer_absolute(u->io.rtpoll, u->drop_until);
            }
        } else {
            pa_rtpoll_set_timer_disabled(u->io.rtpoll);
        }

        int gone, ready;
        const int ret = module_io_run(&u->io, u->client, &gone, &ready);
        if (ret < 0) goto fail;
        if (ret == 0) goto finish;
        if (gone) lose_relay(u, "the relay's end of the socket is gone");
        if (ready) take_connection(u);
    }

fail:
    module_io_fail(&u->io);
finish:
    forget_client(u);
    pa_log_debug("Thread shutting down");
}
