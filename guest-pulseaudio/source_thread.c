/* SPDX-License-Identifier: MIT */
/* module-velmora-source's I/O thread: posts what the relay put into the in
 * ring, woken when the ring should hold the latency's worth of frames (the
 * time follows from what it holds at every wake-up), and silence on a clock
 * of its own while there is no relay. */
#include "source_userdata.h"

#include <pulse/rtclock.h>
#include <pulse/timeval.h>
#include <pulse/util.h>
#include <pulsecore/log.h>
#include <pulsecore/memblock.h>
#include <pulsecore/core-rtclock.h>
#include <pulsecore/core-util.h>
#include <pulsecore/sample-util.h>

#include "ring_pacing.h"

/* Two 4-byte float samples: the stereo layout drain_ring() reads from the ring. */
#define RING_FRAME_BYTES 8u

/* Multiplies in 64 bits before dividing, and rounds down: at a rate of 48000, 10000 usec are 480
   frames and 10 usec are none. */
static uint32_t usec_to_frames(pa_usec_t usec) {
    return (uint32_t)(usec * VELMORA_SAMPLE_RATE / PA_USEC_PER_SEC);
}

/* The relay feeds the in ring only while the client asked for the
 * microphone: that is while someone records (RUNNING), so that an idle
 * source does not keep the phone's microphone on. */
static void follow_mic(struct source_userdata *u, pa_source_state_t state) {
    /* A source that is open but idle gives 0 here, so going from RUNNING to idle turns the
       microphone off without giving up the connection. */
    const int want = u->client && state == PA_SOURCE_RUNNING;
    if (!u->client || want == u->mic_on) return;
    /* mic_on changes only once the request went out; after a failed one it still differs from what
       is wanted, and the next call tries again. */
    if (velmora_client_control(u->client, want ? VELMORA_CTL_MIC_ON : VELMORA_CTL_MIC_OFF, 0) == 0) u->mic_on = want;
}

/* mic_on belongs to the connection: left at 1, it would keep follow_mic() from asking the next
   connection for the microphone. */
static void forget_client(struct source_userdata *u) {
    u->mic_on = 0;
    velmora_client_close(u->client);
    u->client = NULL;
}

static void lose_relay(struct source_userdata *u, const char *why) {
    pa_log_info("velmora-relay at %s: %s; recording silence until it is back", u->socket_path, why);
    forget_client(u);
    /* Silence counts from this moment, so the first block of it falls due one block_usec from now. */
    u->silence_from = pa_rtclock_now();
    relay_link_want(u->io.link, 1);
}

static void take_connection(struct source_userdata *u) {
    /* From here the connection is this function's to keep in u->client or to close; every early
       return below closes it. */
    velmora_client *c = relay_link_take(u->io.link);
    if (!c) return;
    /* A connection may arrive after the source was suspended, or while another is in use. */
    if (!PA_SOURCE_IS_OPENED(u->source->thread_info.state) || u->client) {
        velmora_client_close(c);
        return;
    }
    velmora_ack_info ack;
    /* u->client stays NULL on this path, so the main loop goes on posting silence while the link
       tries again. */
    if (velmora_client_ack(c, &ack) < 0 || ack.in_capacity == 0) {
        pa_log_warn("velmora-relay at %s gave no microphone (mic_status %d); trying again", u->socket_path,
                    ack.mic_status);
        velmora_client_close(c);
        relay_link_want(u->io.link, 1);
        return;
    }
    if (ack.in_rate != VELMORA_SAMPLE_RATE)
        pa_log_warn("velmora-relay at %s captures at %d Hz, not %d: the recording plays at the wrong speed",
                    u->socket_path, ack.in_rate, VELMORA_SAMPLE_RATE);
    u->client = c;
    u->in_capacity = ack.in_capacity;
    /* Kept above zero, since the latency range here and the wake-up times in drain_ring() are
       built from it. */
    u->burst = ack.frames_per_burst > 0 ? ack.frames_per_burst : 192;
    pa_usec_t min = frames_to_usec(u->burst, VELMORA_SAMPLE_RATE);
    /* Half the ring, but never below a burst, so that max is not less than min: 4096 frames with
       bursts of 192 give 2048, while 256 frames give 192, not 128. */
    pa_usec_t max = frames_to_usec(u->in_capacity / 2 > (uint32_t)u->burst ? u->in_capacity / 2 : (uint32_t)u->burst,
                                   VELMORA_SAMPLE_RATE);
    pa_source_set_latency_range_within_thread(u->source, min, max);
    pa_log_info("connected to velmora-relay at %s: in ring %u frames at %d Hz", u->socket_path, u->in_capacity,
                ack.in_rate);
    /* A source that was already recording gets no state change now, so the microphone has to be
       asked for here. */
    follow_mic(u, u->source->thread_info.state);
}

/* The caller keeps its reference to the stereo block; only the block the resampler made is
   released here. */
static void post_frames(struct source_userdata *u, pa_memchunk *stereo) {
    if (!u->remap) {
        pa_source_post(u->source, stereo);
        return;
    }
    pa_memchunk out;
    pa_memchunk_reset(&out);
    pa_resampler_run(u->remap, stereo, &out);
    /* The resampler may take the input and have nothing to give out yet. */
    if (out.memblock) {
        pa_source_post(u->source, &out);
        pa_memblock_unref(out.memblock);
    }
}

/* Posts what the ring holds once it holds the latency's worth; the time
 * until it will through *sleep_usec. -1 when the relay is gone. */
static int drain_ring(struct source_userdata *u, pa_usec_t *sleep_usec) {
    int32_t available = velmora_client_in_available(u->client);
    if (available < 0) return -1;
    uint32_t want = usec_to_frames(u->block_usec);
    if (want < (uint32_t)u->burst) want = (uint32_t)u->burst;
    /* Well short of a full ring: the relay drops what does not fit, and a
     * ring that must fill up entirely before a read might never. */
    const uint32_t most = u->in_capacity / 2 > (uint32_t)u->burst ? u->in_capacity / 2 : (uint32_t)u->burst;
    if (want > most) want = most;
    if ((uint32_t)available >= want) {
        /* A block cannot be larger than the pool allows, so a long backlog goes out in several. */
        const size_t max_block = pa_mempool_block_size_max(u->io.core->mempool) / RING_FRAME_BYTES;
        while (available > 0) {
            pa_memchunk chunk;
            const size_t frames = PA_MIN((size_t)available, max_block);
            chunk.memblock = pa_memblock_new(u->io.core->mempool, frames * RING_FRAME_BYTES);
            chunk.index = 0;
            float *p = pa_memblock_acquire(chunk.memblock);
            int32_t got = velmora_client_read(u->client, p, (uint32_t)frames);
            pa_memblock_release(chunk.memblock);
            if (got > 0) {
                /* A read may return fewer frames than asked for; only those are posted. */
                chunk.length = (size_t)got * RING_FRAME_BYTES;
                post_frames(u, &chunk);
            }
            pa_memblock_unref(chunk.memblock);
            if (got < 0) return -1;
            /* Ends the loop if the ring has less than it reported, which would otherwise spin
               here. */
            if (got == 0) break;
            available -= got;
        }
        /* The ring counts as emptied, so the wait below is for the whole wanted amount. */
        available = 0;
    }
    /* The ring fills a burst at a time: wake just after the burst that
     * completes the wanted amount. */
    int64_t missing = (int64_t)want - available;
    /* Nothing new comes before the next burst. With 480 wanted, 400 held and bursts of 192, the
       missing 80 become 192: at 48000 Hz, a sleep of 4000 + 500 usec. */
    if (missing < u->burst) missing = u->burst;
    *sleep_usec = frames_to_usec(missing, VELMORA_SAMPLE_RATE) + 500;
    return 0;
}

/* Without a relay: silence at the source's rate, as module-null-source. */
static void post_silence(struct source_userdata *u, pa_usec_t now) {
    /* The difference below is unsigned and would wrap to a huge length. */
    if (now <= u->silence_from) return;
    const size_t max_block = pa_mempool_block_size_max(u->io.core->mempool);
    size_t length = pa_usec_to_bytes(now - u->silence_from, &u->source->sample_spec);
    while (length > 0) {
        pa_memchunk chunk;
        size_t n = PA_MIN(length, max_block);
        /* Posts whole frames only: with 6-byte frames, a limit of 65536 bytes becomes 65532. A
           remainder shorter than a frame ends the loop. */
        n -= n % pa_frame_size(&u->source->sample_spec);
        if (n == 0) break;
        pa_silence_memchunk_get(&u->io.core->silence_cache, u->io.core->mempool, &chunk, &u->source->sample_spec, n);
        pa_source_post(u->source, &chunk);
        pa_memblock_unref(chunk.memblock);
        /* Advances by what was posted, not to now: the cached silence may be shorter than n, and a
           leftover part of a frame stays due for the next call. */
        u->silence_from += pa_bytes_to_usec(chunk.length, &u->source->sample_spec);
        length -= PA_MIN(length, chunk.length);
    }
}

int source_process_msg(pa_msgobject *o, int code, void *data, int64_t offset, pa_memchunk *chunk) {
    struct source_userdata *u = PA_SOURCE(o)->userdata;
    if (code == PA_SOURCE_MESSAGE_GET_LATENCY) {
        int64_t usec = 0;
        if (u->client) {
            int32_t available = velmora_client_in_available(u->client);
            usec = (int64_t)frames_to_usec(source_latency_frames(available, u->burst), VELMORA_SAMPLE_RATE);
        } else {
            /* Time that has passed but was not posted yet: silence posted up to 3 ms ago gives
               3000. */
            usec = (int64_t)pa_rtclock_now() - (int64_t)u->silence_from;
        }
        *((int64_t *)data) = usec;
        return 0;
    }
    return pa_source_process_msg(o, code, data, offset, chunk);
}

/* thread_info.state still holds the old state here, which is why follow_mic() is handed new_state.
   Unlinking closes nothing here; the thread does that when it ends. */
int source_set_state_in_io_thread(pa_source *s, pa_source_state_t new_state, pa_suspend_cause_t cause PA_GCC_UNUSED) {
    struct source_userdata *u = s->userdata;
    const int was_open = PA_SOURCE_IS_OPENED(s->thread_info.state);
    const int opens = PA_SOURCE_IS_OPENED(new_state);
    if (!was_open && opens) {
        /* Time spent suspended must not be posted as silence. */
        u->silence_from = pa_rtclock_now();
        relay_link_want(u->io.link, 1);
    } else if (opens) {
        follow_mic(u, new_state);
    } else if (was_open && new_state == PA_SOURCE_SUSPENDED) {
        relay_link_want(u->io.link, 0);
        forget_client(u);
        /* The link may hold a connection that take_connection() has not collected; it would stay
           open during the suspension. */
        velmora_client_close(relay_link_take(u->io.link));
        pa_log_info("suspended: the connection to velmora-relay is closed");
    }
    return 0;
}

void source_update_requested_latency(pa_source *s) {
    struct source_userdata *u = s->userdata;
    u->block_usec = pa_source_get_requested_latency_within_thread(s);
    /* PulseAudio gives -1 when nobody asked for a particular latency. */
    if (u->block_usec == (pa_usec_t)-1) u->block_usec = u->default_latency;
}

void source_thread_func(void *userdata) {
    struct source_userdata *u = userdata;
    module_io_thread_begin(&u->io);
    u->silence_from = pa_rtclock_now();

    for (;;) {
        const pa_usec_t now = pa_rtclock_now();
        if (PA_SOURCE_IS_OPENED(u->source->thread_info.state)) {
            pa_usec_t sleep_usec = 0;
            if (u->client && drain_ring(u, &sleep_usec) < 0) lose_relay(u, "the ring was released");
            /* Tested again because lose_relay() may just have cleared it. */
            if (u->client) {
                pa_rtpoll_set_timer_relative(u->io.rtpoll, sleep_usec);
            } else {
                if (now >= u->silence_from + u->block_usec) post_silence(u, now);
                /* An absolute time, so late wake-ups do not add up: with silence up to 100 ms and
                   blocks of 20, waking at 121 posts 21 ms and the next is due at 141. */
                pa_rtpoll_set_timer_absolute(u->io.rtpoll, u->silence_from + u->block_usec);
            }
        } else {
            pa_rtpoll_set_timer_disabled(u->io.rtpoll);
        }

        int gone, ready;
        const int ret = module_io_run(&u->io, u->client, &gone, &ready);
        if (ret < 0) goto fail;
        if (ret == 0) goto finish;
        /* Before `ready`: take_connection() closes a new connection while u->client is still set,
           so the dead one has to go first. */
        if (gone) lose_relay(u, "the relay's end of the socket is gone");
        if (ready) take_connection(u);
    }

fail:
    module_io_fail(&u->io);
finish:
    /* Reached on failure too, after module_io_fail(), so both ways out close the connection. */
    forget_client(u);
    pa_log_debug("Thread shutting down");
}
