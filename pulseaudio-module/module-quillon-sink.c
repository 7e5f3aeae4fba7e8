/* SPDX-License-Identifier: MIT */
/***
  module-quillon-sink: a PulseAudio sink that renders straight into the
  buffer of an AAudio output stream and grows that buffer after xruns.

  AAudio sets the pace. Each data callback, on AAudio's own thread, first
  lets pellam_adapt_buffer() grow the device buffer when new xruns have
  happened, then sends a synchronous render request to the sink's I/O
  thread and waits. The I/O thread mixes the sink straight into AAudio's
  buffer (wrapped in a fixed memblock, nothing copied) and answers; the
  answer is the callback's result. The sink's state hook starts and stops
  the stream. The stream is never touched by the callback thread after the
  callback has returned, and start/stop requests come only from the I/O
  thread.

  A stream that reports itself lost (the error codes of is_reopen_error())
  is replaced by the I/O thread, never by the callback threads: the error
  callback only notes it and wakes the I/O thread. The replacement keeps the
  buffer size and growth state, and starts the new stream if the sink is
  opened. A start that fails is retried with a back-off; one that fails
  because the stream is gone replaces it.
  The sink reports its latency (PA_SINK_LATENCY) but keeps the fixed latency
  set at load: latency queries, answered on the I/O thread, say when the last
  frame rendered will be presented, from AAudio's timestamp of a presented
  frame and the count of frames rendered since the stream was opened.
***/

#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <stdint.h>
#include <string.h>
#include <time.h>

#include <pulse/channelmap.h>
#include <pulse/gccmacro.h>
#include <pulse/proplist.h>
#include <pulse/rtclock.h>
#include <pulse/sample.h>
#include <pulse/timeval.h>
#include <pulse/util.h>
#include <pulse/volume.h>
#include <pulse/xmalloc.h>

#include <pulsecore/asyncmsgq.h>
#include <pulsecore/core.h>
#include <pulsecore/fdsem.h>
#include <pulsecore/log.h>
#include <pulsecore/macro.h>
#include <pulsecore/memblock.h>
#include <pulsecore/modargs.h>
#include <pulsecore/module.h>
#include <pulsecore/rtpoll.h>
#include <pulsecore/sink.h>
#include <pulsecore/thread-mq.h>
#include <pulsecore/thread.h>

#include <aaudio/AAudio.h>

#include "sink-userdata.h"

/* Fixed by the system's contract, not by style: the description (the load
 * test reads it back from pactl word for word) and the usage string, which
 * is the published text, with no space between some of its arguments on
 * purpose; the log texts of this file; the names of the functions declared
 * in sink-userdata.h, which the unit tests call; and pa__init()/pa__done(),
 * which libltdl finds by name. The comment before each function says which
 * thread calls it ("Called from the I/O thread." and so on). */
PA_MODULE_AUTHOR("The Velmora audio team");
PA_MODULE_DESCRIPTION("Calvane AAudio sink (adaptive)");
/* PulseAudio 14 and later refuse a module whose version is not their own,
 * so this is the version of the tree the module is compiled against. */
PA_MODULE_VERSION(PACKAGE_VERSION);
PA_MODULE_LOAD_ONCE(false);
PA_MODULE_USAGE(
        "sink_name=<name for the sink> "
        "sink_properties=<properties for the sink> "
        "rate=<sampling rate> "
        "volume=<output volume>"
        "performance_mode=<performance mode: 0 (NONE), 1 (Low Latency), 2 (Power Saving)>"
        "adaptive=<auto-grow buffer on underruns: 0 or 1>"
        "buffer_frames=<initial buffer size in frames, 0=auto>"
        "max_buffer_frames=<cap for adaptive growth, 0=capacity>");

#define DEFAULT_SINK_NAME "AAudioSink"
#define DEFAULT_VOLUME 1.0f
#define DEFAULT_PERF_MODE AAUDIO_PERFORMANCE_MODE_LOW_LATENCY
#define DEFAULT_ADAPTIVE 1

/* One priority above the thread_mq's own queue, so render requests are
 * served before control messages that arrived in the same poll round. */
#define CALLBACK_MSGQ_PRIORITY (PA_RTPOLL_EARLY - 1)

/* Back-off between attempts to start or replace the stream: doubles from
 * the first to the last value. */
#define RETRY_DELAY_FIRST_USEC (20 * PA_USEC_PER_MSEC)
#define RETRY_DELAY_MAX_USEC (2 * PA_USEC_PER_SEC)

static const char* const valid_modargs[] = {
    "sink_name",
    "sink_properties",
    "rate",
    "volume",
    "performance_mode",
    "adaptive",
    "buffer_frames",
    "max_buffer_frames",
    NULL
};

static bool render_begin(struct sink_userdata *u);
static void start_stream(struct sink_userdata *u);
/* Timestamps and the frames between them further apart than this (12 hours
 * at 48 kHz) describe another stream, not the frames we rendered. */
#define MAX_PENDING_FRAMES INT32_MAX

static int64_t monotonic_ns(void) {
    struct timespec ts;

    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t) ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* Exact for any frame count within MAX_PENDING_FRAMES, negative ones too. */
static int64_t frames_to_ns(int64_t frames, uint32_t rate) {
    return frames / rate * 1000000000 + frames % rate * 1000000000 / rate;
}

/* Called from the I/O thread. Where AAudio has no timestamp for this start
 * yet (just started, or the call fails), the whole device buffer is taken as
 * queued. */
static int64_t buffer_latency_usec(struct sink_userdata *u) {
    int32_t frames = AAudioStream_getBufferSizeInFrames(u->stream);

    if (frames < 0)
        frames = 0;

    return (int64_t) frames * PA_USEC_PER_SEC / u->sample_spec.rate;
}

/* Called from the I/O thread. AAudio's timestamp says that frame `position`
 * was presented at `presented_ns`; the frames rendered after it follow at the
 * sample rate, so the last one is presented
 *   presented_ns + (frames_rendered - position) / rate,
 * and the latency is how far that lies ahead of now. A device that ran dry
 * has presented past what we rendered: nothing is queued, the latency is 0. */
int64_t sink_latency_usec(struct sink_userdata *u, int64_t now_ns) {
    int64_t position, presented_ns, pending, ahead_ns;

    pa_assert(u);

    if (u->sample_spec.rate == 0)
        return 0;

    if (AAudioStream_getTimestamp(u->stream, CLOCK_MONOTONIC, &position, &presented_ns) != AAUDIO_OK)
        return buffer_latency_usec(u);

    /* A timestamp from before the last start describes frames played before a
     * stop; it says nothing about when the ones rendered since play. */
    if (presented_ns < u->start_requested_ns)
        return buffer_latency_usec(u);

    /* Unsigned difference, so a counter that passed 2^63 still gives the
     * right distance. */
    pending = (int64_t) (u->frames_rendered - (uint64_t) position);
    if (pending > MAX_PENDING_FRAMES || pending < -(int64_t) MAX_PENDING_FRAMES)
        return buffer_latency_usec(u);

    if (__builtin_sub_overflow(presented_ns, now_ns, &ahead_ns) ||
        __builtin_add_overflow(ahead_ns, frames_to_ns(pending, u->sample_spec.rate), &ahead_ns))
        return buffer_latency_usec(u);

    return ahead_ns > 0 ? ahead_ns / 1000 : 0;
}

/* Called from the I/O thread. */
int sink_process_msg(pa_msgobject *o, int code, void *data, int64_t offset, pa_memchunk *chunk) {
    struct sink_userdata *u = PA_SINK(o)->userdata;

    switch (code) {
        case PA_SINK_MESSAGE_GET_LATENCY:
            *((int64_t *) data) = sink_latency_usec(u, monotonic_ns());
            return 0;

        case SINK_MESSAGE_RENDER:
            /* AAudio plays these frames whatever we answer: they count among
             * the stream's frame positions. */
            u->frames_rendered += (uint64_t) offset;

            /* A request still in flight while the sink is being unlinked:
             * tell the callback to stop, leave AAudio's buffer alone. */
            if (!PA_SINK_IS_LINKED(u->sink->thread_info.state))
                return 1;

            /* The memory belongs to AAudio; the fixed block only lends it to
             * the mixer for the length of this call. */
            u->memchunk.memblock = pa_memblock_new_fixed(u->core->mempool, data, u->frame_size * (size_t) offset, false);
            u->memchunk.length = pa_memblock_get_length(u->memchunk.memblock);
            pa_sink_render_into_full(u->sink, &u->memchunk);
            pa_memblock_unref_fixed(u->memchunk.memblock);
            u->memchunk.memblock = NULL;

            return 0;
    }

    return pa_sink_process_msg(o, code, data, offset, chunk);
}

/* Called from the I/O thread, before thread_info.state takes the new state. */
int sink_set_state_in_io_thread(pa_sink *s, pa_sink_state_t new_state, pa_suspend_cause_t new_suspend_cause PA_GCC_UNUSED) {
    struct sink_userdata *u;
    pa_sink_state_t old_state;

    pa_assert(s);
    pa_assert_se(u = s->userdata);

    old_state = s->thread_info.state;

    /* Neither request waits for a running callback (which may itself be
     * waiting for this thread). The sink's state changes whatever AAudio
     * says: a failed start is retried by sink_recover_stream(), the stop's
     * result is ignored on purpose. */
    if (PA_SINK_IS_OPENED(old_state) && (new_state == PA_SINK_SUSPENDED || new_state == PA_SINK_UNLINKED))
        (void) AAudioStream_requestStop(u->stream);
    else if ((old_state == PA_SINK_SUSPENDED || old_state == PA_SINK_INIT) && PA_SINK_IS_OPENED(new_state))
        start_stream(u);

    return 0;
}

/* The I/O thread. Render requests and the main thread's messages are both
 * served from inside pa_rtpoll_run(). */
void thread_func(void *userdata) {
    struct sink_userdata *u = userdata;

    pa_assert(u);

    /* As PulseAudio's own sinks do: with the daemon's realtime-scheduling on,
     * the thread that renders for AAudio's (real-time) callback thread must
     * not wait behind ordinary threads, nor be preempted by the callback it
     * has just answered. */
    if (u->core->realtime_scheduling)
        pa_thread_make_realtime(u->core->realtime_priority);

    pa_thread_mq_install(&u->thread_mq);

    for (;;) {
        int ret;

        /* Nothing handed to AAudio can be taken back: a rewind is only
         * acknowledged. */
        if (PA_UNLIKELY(u->sink->thread_info.rewind_requested))
            pa_sink_process_rewind(u->sink, 0);

        sink_recover_stream(u);

        if ((ret = pa_rtpoll_run(u->rtpoll)) < 0)
            goto fail;

        if (ret == 0)
            goto finish;
    }

fail:
    /* If this was no regular exit from the loop we have to continue
     * processing messages until we received PA_MESSAGE_SHUTDOWN */
    pa_asyncmsgq_post(u->thread_mq.outq, PA_MSGOBJECT(u->core), PA_CORE_MESSAGE_UNLOAD_MODULE, u->module, 0, NULL, NULL);
    pa_asyncmsgq_wait_for(u->thread_mq.inq, PA_MESSAGE_SHUTDOWN);

finish:
    return;
}

/* Called from the AAudio callback thread, before each render. At most one
 * burst per callback however many xruns arrived, never past the limit, and
 * never back down. At most two AAudio calls and no locks. The growth line is
 * the one log call on this thread: it fires once per successful step, and
 * PulseAudio drops it after a level check unless debug logging is on. */
void pellam_adapt_buffer(struct sink_userdata *u) {
    int32_t xruns, limit, requested, granted;

    if (!u->adaptive || u->burst < 1 || u->buffer_size < 1)
        return;

    xruns = AAudioStream_getXRunCount(u->stream);
    if (xruns <= u->xruns_seen)
        return;

    /* Advanced even if the step below fails, so the next attempt waits for
     * a further xrun. */
    u->xruns_seen = xruns;

    limit = u->capacity;
    if (u->max_buffer_frames >= 1 && u->max_buffer_frames < limit)
        limit = u->max_buffer_frames;

    if (u->buffer_size >= limit)
        return;

    requested = u->buffer_size + u->burst;
    if (requested > limit)
        requested = limit;

    granted = AAudioStream_setBufferSizeInFrames(u->stream, requested);
    if (granted >= 1) {
        u->buffer_size = granted;
        pa_log_debug("aaudio-sink: grew buffer to %d frames after %d xruns", granted, xruns);
    }
}

/* Called from the AAudio callback thread. */
aaudio_data_callback_result_t sink_data_callback(AAudioStream *stream, void *userdata, void *audio_data, int32_t num_frames) {
    struct sink_userdata *u = userdata;
    int ret;

    /* The record's stream is the one we opened; the argument is the same. */
    (void) stream;

    /* The I/O thread is closing this stream: do not wait for it, and leave
     * the record alone. */
    if (!render_begin(u)) {
        memset(audio_data, 0, u->frame_size * (size_t) num_frames);
        return AAUDIO_CALLBACK_RESULT_STOP;
    }

    pellam_adapt_buffer(u);

    /* Returns once the I/O thread has rendered into audio_data (0) or found
     * the sink unlinked (1), which map to AAUDIO_CALLBACK_RESULT_CONTINUE and
     * AAUDIO_CALLBACK_RESULT_STOP. */
    ret = pa_asyncmsgq_send(u->callback_msgq, PA_MSGOBJECT(u->sink), SINK_MESSAGE_RENDER, audio_data, (int64_t) num_frames, NULL);

    pa_atomic_dec(&u->renders_in_flight);

    return ret;
}

/* The errors for which the stream is gone and has to be replaced: the same
 * ones velmora-relay replaces its streams on. */
static bool is_reopen_error(aaudio_result_t error) {
    return error == AAUDIO_ERROR_DISCONNECTED || error == AAUDIO_ERROR_INVALID_STATE ||
           error == AAUDIO_ERROR_INVALID_HANDLE || error == AAUDIO_ERROR_TIMEOUT;
}

/* Called from AAudio's error thread. Calls no AAudio function and touches
 * the stream not at all: it notes which stream failed and wakes the I/O
 * thread, which replaces it. Reports of a stream replaced since are dropped
 * there. */
void sink_error_callback(AAudioStream *stream, void *userdata, aaudio_result_t error) {
    struct sink_userdata *u = userdata;

    if (!is_reopen_error(error)) {
        pa_log_debug("aaudio-sink: stream error %d ignored", error);
        return;
    }

    pa_atomic_store(&u->failed_error, error);
    pa_atomic_ptr_store(&u->failed_stream, stream);
    pa_fdsem_post(u->recovery_fdsem);
}

/* Called from the AAudio callback thread. False while the I/O thread closes
 * the stream; otherwise the caller's render counts as in flight until it
 * decrements renders_in_flight. The increment comes before the check, so
 * the I/O thread, which sets retiring before it reads the count, either sees
 * this render or is seen by it. */
static bool render_begin(struct sink_userdata *u) {
    pa_atomic_inc(&u->renders_in_flight);

    if (PA_UNLIKELY(pa_atomic_load(&u->retiring))) {
        pa_atomic_dec(&u->renders_in_flight);
        return false;
    }

    return true;
}

/* Everything a stream of this sink asks for; used for the first stream and
 * for every replacement. Setter results are not acted on; what matters is
 * read back from the opened stream. Direction, sharing mode, usage and
 * capacity keep AAudio's defaults: an output stream in shared mode. */
static void configure_builder(struct sink_userdata *u, AAudioStreamBuilder *builder) {
    AAudioStreamBuilder_setPerformanceMode(builder, u->perf_mode);
    AAudioStreamBuilder_setDataCallback(builder, sink_data_callback, u);
    AAudioStreamBuilder_setErrorCallback(builder, sink_error_callback, u);
    AAudioStreamBuilder_setFormat(builder, u->sample_spec.format == PA_SAMPLE_FLOAT32LE ? AAUDIO_FORMAT_PCM_FLOAT : AAUDIO_FORMAT_PCM_I16);
    AAudioStreamBuilder_setSampleRate(builder, (int32_t) u->sample_spec.rate);
    AAudioStreamBuilder_setChannelCount(builder, 2);
}

/* Called from the I/O thread after a failed attempt: the next one waits
 * longer each time, up to RETRY_DELAY_MAX_USEC. Returns the wait in ms, for
 * the log. */
static unsigned schedule_retry(struct sink_userdata *u) {
    pa_usec_t delay;

    if (u->retry_delay < RETRY_DELAY_FIRST_USEC)
        u->retry_delay = RETRY_DELAY_FIRST_USEC;
    delay = u->retry_delay;

    u->retry_at = pa_rtclock_now() + delay;
    u->failed_attempts++;

    u->retry_delay = PA_MIN(2 * delay, RETRY_DELAY_MAX_USEC);

    return (unsigned) (delay / PA_USEC_PER_MSEC);
}

/* Called from the I/O thread: nothing waits for another attempt, and the
 * next failure starts the back-off afresh. */
static void forget_failures(struct sink_userdata *u) {
    u->start_pending = false;
    u->retry_at = 0;
    u->retry_delay = 0;
    u->failed_attempts = 0;
}

/* Called from the I/O thread, for a sink that is opened or opening. A start
 * that fails is tried again after a back-off; one that fails because the
 * stream is gone replaces the stream first. */
static void start_stream(struct sink_userdata *u) {
    aaudio_result_t r;
    unsigned ms;

    /* Timestamps from before this request describe an earlier run. */
    u->start_requested_ns = monotonic_ns();
    if ((r = AAudioStream_requestStart(u->stream)) == AAUDIO_OK) {
        if (u->failed_attempts > 0)
            pa_log_info("aaudio-sink: stream started after %u failed attempts", u->failed_attempts);
        forget_failures(u);
        return;
    }

    u->start_pending = true;
    if (is_reopen_error(r) || AAudioStream_getState(u->stream) == AAUDIO_STREAM_STATE_DISCONNECTED)
        u->replace_pending = true;

    ms = schedule_retry(u);
    pa_log("aaudio-sink: requestStart failed (%s), %s in %u ms", AAudio_convertResultToText(r),
           u->replace_pending ? "replacing the stream" : "retrying", ms);
}

/* Called from the I/O thread. Stops and closes a stream whose callbacks may
 * be waiting for this thread: AAudioStream_close() waits for a running
 * callback, so every render already asked for is answered first, and any
 * callback that comes later returns at once. */
static void retire_stream(struct sink_userdata *u, AAudioStream *stream) {
    pa_atomic_store(&u->retiring, 1);

    /* The result does not matter: the stream is closed next. */
    (void) AAudioStream_requestStop(stream);

    while (pa_atomic_load(&u->renders_in_flight) > 0)
        if (!pa_asyncmsgq_process_one(u->callback_msgq))
            pa_thread_yield();

    (void) AAudioStream_close(stream);
}

/* Called from the I/O thread, while no data callback can run (the old stream
 * is closed, the new one not started): the new stream takes over the record
 * with the buffer size the old one had grown to. */
static void adopt_stream(struct sink_userdata *u, AAudioStream *stream) {
    int32_t size = u->buffer_size, r;

    u->stream = stream;
    u->frames_rendered = 0;  /* the new stream's frame positions start at 0 */
    u->burst = AAudioStream_getFramesPerBurst(stream);
    u->capacity = AAudioStream_getBufferCapacityInFrames(stream);
    r = AAudioStream_getXRunCount(stream);
    u->xruns_seen = r > 0 ? r : 0;

    if (u->capacity >= 1 && size > u->capacity)
        size = u->capacity;

    if (size >= 1) {
        r = AAudioStream_setBufferSizeInFrames(stream, size);
        u->buffer_size = r >= 1 ? r : size;
    }
}

/* Called from the I/O thread. Opens the new stream first, so a failed open
 * keeps the old one (and is tried again later); then closes the old one and
 * starts the new one if the sink is opened. */
static void replace_stream(struct sink_userdata *u) {
    AAudioStreamBuilder *builder = NULL;
    AAudioStream *old = u->stream, *fresh = NULL;
    aaudio_result_t r;

    if ((r = AAudio_createStreamBuilder(&builder)) == AAUDIO_OK && builder) {
        configure_builder(u, builder);
        r = AAudioStreamBuilder_openStream(builder, &fresh);
        AAudioStreamBuilder_delete(builder);
        if (r == AAUDIO_OK && !fresh)
            r = AAUDIO_ERROR_INTERNAL;
    } else if (r == AAUDIO_OK)
        r = AAUDIO_ERROR_NO_MEMORY;

    if (r != AAUDIO_OK) {
        unsigned ms = schedule_retry(u);

        pa_log("aaudio-sink: reopening the stream failed (%s), retrying in %u ms", AAudio_convertResultToText(r), ms);
        return;
    }

    retire_stream(u, old);
    adopt_stream(u, fresh);
    pa_atomic_store(&u->retiring, 0);

    /* A report of the new stream that came in meanwhile stays. */
    pa_atomic_ptr_cmpxchg(&u->failed_stream, old, NULL);
    u->replace_pending = false;

    pa_log_info("aaudio-sink: replaced the stream, buffer %d frames", u->buffer_size);

    if (PA_SINK_IS_OPENED(u->sink->thread_info.state))
        start_stream(u);
    else
        forget_failures(u);
}

/* Called from the I/O thread, before each pa_rtpoll_run(). */
void sink_recover_stream(struct sink_userdata *u) {
    AAudioStream *failed;

    /* From unlinking on, teardown owns the stream. */
    if (u->sink->thread_info.state == PA_SINK_UNLINKED) {
        pa_rtpoll_set_timer_disabled(u->rtpoll);
        return;
    }

    if ((failed = pa_atomic_ptr_load(&u->failed_stream))) {
        if (failed != u->stream)
            pa_atomic_ptr_cmpxchg(&u->failed_stream, failed, NULL);
        else if (!u->replace_pending) {
            pa_log("aaudio-sink: stream error %s, replacing the stream",
                   AAudio_convertResultToText(pa_atomic_load(&u->failed_error)));
            u->replace_pending = true;
            /* A new loss is acted on at once, whatever an earlier
             * failure left to wait. */
            u->retry_at = 0;
        }
    }

    /* Nothing to start while the sink is suspended: resuming starts it. */
    if (u->start_pending && !PA_SINK_IS_OPENED(u->sink->thread_info.state) && !u->replace_pending)
        forget_failures(u);

    if ((u->replace_pending || u->start_pending) && (u->retry_at == 0 || pa_rtclock_now() >= u->retry_at)) {
        u->retry_at = 0;
        if (u->replace_pending)
            replace_stream(u);
        else
            start_stream(u);
    }

    if (u->retry_at > 0)
        pa_rtpoll_set_timer_absolute(u->rtpoll, u->retry_at);
    else
        pa_rtpoll_set_timer_disabled(u->rtpoll);
}

/* Called from the main thread. Opens the output stream, not started: the
 * sink's state hook starts it when the sink is put. */
int pa_create_aaudio_stream(struct sink_userdata *u) {
    int32_t initial;

    pa_assert(u);

    if (AAudio_createStreamBuilder(&u->builder) != AAUDIO_OK || !u->builder) {
        u->builder = NULL;
        pa_log("AAudio_createStreamBuilder() failed.");
        return -1;
    }

    configure_builder(u, u->builder);

    if (AAudioStreamBuilder_openStream(u->builder, &u->stream) != AAUDIO_OK || !u->stream) {
        u->stream = NULL;
        AAudioStreamBuilder_delete(u->builder);
        u->builder = NULL;
        pa_log("AAudioStreamBuilder_openStream() failed.");
        return -1;
    }

    if (AAudioStreamBuilder_delete(u->builder) != AAUDIO_OK) {
        /* The opened stream is closed by pa__done(). */
        u->builder = NULL;
        pa_log("AAudioStreamBuilder_delete() failed.");
        return -1;
    }
    u->builder = NULL;

    u->frame_size = pa_frame_size(&u->sample_spec);
    u->burst = AAudioStream_getFramesPerBurst(u->stream);
    u->capacity = AAudioStream_getBufferCapacityInFrames(u->stream);
    u->xruns_seen = 0;
    u->frames_rendered = 0;

    if (u->buffer_frames >= 1)
        initial = u->buffer_frames;
    else if (u->burst >= 1)
        initial = 2 * u->burst;
    else
        initial = 0;

    if (u->capacity >= 1 && initial > u->capacity)
        initial = u->capacity;

    if (initial >= 1) {
        /* A refused size is no failure: we then remember what we asked for. */
        int32_t r = AAudioStream_setBufferSizeInFrames(u->stream, initial);
        u->buffer_size = r >= 1 ? r : initial;
    } else {
        int32_t r = AAudioStream_getBufferSizeInFrames(u->stream);
        u->buffer_size = r >= 0 ? r : 0;
    }

    pa_log_debug("aaudio-sink: perf_mode=%d adaptive=%d burst=%d cap=%d init_buf=%d",
                 u->perf_mode, u->adaptive, u->burst, u->capacity, u->buffer_size);

    return 0;
}

/* volume x PA_VOLUME_NORM, truncated toward zero into the 32 bits of a
 * pa_volume_t: negative values and NaN give 0, values too large for 32 bits
 * the largest one. */
static pa_volume_t volume_from_float(float volume) {
    double v = (double) volume * (double) PA_VOLUME_NORM;

    if (!(v > 0.0))
        return 0;
    if (v >= 4294967295.0)
        return UINT32_MAX;

    return (pa_volume_t) v;
}

/* Fixed latency of the sink: half the duration of the device buffer as it is
 * now, in microseconds. Set once; buffer growth does not change it. */
static pa_usec_t fixed_latency_usec(int32_t buffer_frames, uint32_t rate) {
    if (buffer_frames < 0)
        buffer_frames = 0;

    return ((pa_usec_t) buffer_frames * PA_USEC_PER_SEC / rate) / 2;
}

static void read_tuning_args(struct sink_userdata *u, pa_modargs *ma) {
    double volume;
    int32_t v;

    /* An absent key, or one that does not parse, keeps its default without
     * a message. */
    u->volume = DEFAULT_VOLUME;
    u->perf_mode = DEFAULT_PERF_MODE;
    u->adaptive = DEFAULT_ADAPTIVE;
    u->buffer_frames = 0;
    u->max_buffer_frames = 0;

    volume = DEFAULT_VOLUME;
    if (pa_modargs_get_value_double(ma, "volume", &volume) >= 0)
        u->volume = (float) volume;

    v = -1;
    if (pa_modargs_get_value_s32(ma, "performance_mode", &v) >= 0) {
        switch (v) {
            case 0: u->perf_mode = AAUDIO_PERFORMANCE_MODE_NONE; break;
            case 1: u->perf_mode = AAUDIO_PERFORMANCE_MODE_LOW_LATENCY; break;
            case 2: u->perf_mode = AAUDIO_PERFORMANCE_MODE_POWER_SAVING; break;
            default: break;
        }
    }

    v = DEFAULT_ADAPTIVE;
    if (pa_modargs_get_value_s32(ma, "adaptive", &v) >= 0)
        u->adaptive = v != 0;

    v = 0;
    if (pa_modargs_get_value_s32(ma, "buffer_frames", &v) >= 0 && v >= 1)
        u->buffer_frames = v;

    v = 0;
    if (pa_modargs_get_value_s32(ma, "max_buffer_frames", &v) >= 0 && v >= 1)
        u->max_buffer_frames = v;
}

int pa__init(pa_module *m) {
    struct sink_userdata *u = NULL;
    pa_modargs *ma = NULL;
    pa_channel_map map;
    pa_sink_new_data data;

    pa_assert(m);

    if (!(ma = pa_modargs_new(m->argument, valid_modargs))) {
        pa_log("Failed to parse module arguments.");
        goto fail;
    }

    m->userdata = u = pa_xnew0(struct sink_userdata, 1);
    u->core = m->core;
    u->module = m;

    u->rtpoll = pa_rtpoll_new();

    if (pa_thread_mq_init(&u->thread_mq, m->core->mainloop, u->rtpoll) < 0) {
        pa_log("pa_thread_mq_init() failed.");
        goto fail;
    }

    if (!(u->callback_msgq = pa_asyncmsgq_new(0))) {
        pa_log("pa_asyncmsgq_new() failed.");
        goto fail;
    }
    u->rtpoll_item = pa_rtpoll_item_new_asyncmsgq_read(u->rtpoll, CALLBACK_MSGQ_PRIORITY, u->callback_msgq);

    /* Before the stream opens: its error callback may come at once. */
    if (!(u->recovery_fdsem = pa_fdsem_new())) {
        pa_log("pa_fdsem_new() failed.");
        goto fail;
    }
    u->recovery_item = pa_rtpoll_item_new_fdsem(u->rtpoll, PA_RTPOLL_NORMAL, u->recovery_fdsem);

    u->sample_spec = m->core->default_sample_spec;
    map = m->core->default_channel_map;
    if (pa_modargs_get_sample_spec_and_channel_map(ma, &u->sample_spec, &map, PA_CHANNEL_MAP_DEFAULT) < 0) {
        pa_log("pa_modargs_get_sample_spec_and_channel_map() failed.");
        goto fail;
    }

    /* AAudio gets stereo in one of its two PCM formats. The channel map stays
     * as parsed from the daemon's defaults. */
    u->sample_spec.channels = 2;
    if (u->sample_spec.format == PA_SAMPLE_FLOAT32LE || u->sample_spec.format == PA_SAMPLE_FLOAT32BE)
        u->sample_spec.format = PA_SAMPLE_FLOAT32LE;
    else
        u->sample_spec.format = PA_SAMPLE_S16LE;

    read_tuning_args(u, ma);

    if (pa_create_aaudio_stream(u) < 0)
        goto fail;

    pa_sink_new_data_init(&data);
    data.driver = __FILE__;
    data.module = m;
    pa_sink_new_data_set_name(&data, pa_modargs_get_value(ma, "sink_name", DEFAULT_SINK_NAME));
    pa_sink_new_data_set_sample_spec(&data, &u->sample_spec);
    pa_sink_new_data_set_alternate_sample_rate(&data, u->sample_spec.rate);
    pa_sink_new_data_set_channel_map(&data, &map);

    if (u->volume != 1.0f) {
        pa_cvolume volume;

        pa_cvolume_set(&volume, 2, volume_from_float(u->volume));
        pa_sink_new_data_set_volume(&data, &volume);
    }

    pa_proplist_sets(data.proplist, PA_PROP_DEVICE_DESCRIPTION, "AAudio Output");
    pa_proplist_sets(data.proplist, PA_PROP_DEVICE_CLASS, "abstract");

    if (pa_modargs_get_proplist(ma, "sink_properties", data.proplist, PA_UPDATE_REPLACE) < 0) {
        pa_log("pa_modargs_get_proplist() failed.");
        pa_sink_new_data_done(&data);
        goto fail;
    }

    /* A fixed-latency sink (no PA_SINK_DYNAMIC_LATENCY) with software volume
     * and mute, which answers latency queries. */
    u->sink = pa_sink_new(m->core, &data, PA_SINK_LATENCY);
    pa_sink_new_data_done(&data);

    if (!u->sink) {
        pa_log("Failed to create sink object.");
        goto fail;
    }

    u->sink->parent.process_msg = sink_process_msg;
    u->sink->set_state_in_io_thread = sink_set_state_in_io_thread;
    u->sink->userdata = u;

    pa_sink_set_asyncmsgq(u->sink, u->thread_mq.inq);
    pa_sink_set_rtpoll(u->sink, u->rtpoll);
    pa_sink_set_fixed_latency(u->sink, fixed_latency_usec(AAudioStream_getBufferSizeInFrames(u->stream), u->sample_spec.rate));

    if (!(u->thread = pa_thread_new("aaudio-sink", thread_func, u))) {
        pa_log("Failed to create thread.");
        goto fail;
    }

    pa_sink_put(u->sink);

    pa_modargs_free(ma);

    return 0;

fail:
    if (ma)
        pa_modargs_free(ma);

    pa__done(m);

    return -1;
}

void pa__done(pa_module *m) {
    struct sink_userdata *u;

    pa_assert(m);

    if (!(u = m->userdata))
        return;

    /* Unlinking stops the stream (state hook); from now on the I/O thread
     * answers render requests without rendering. */
    if (u->sink)
        pa_sink_unlink(u->sink);

    /* Before the I/O thread goes: a callback blocked in its render request is
     * still answered, so AAudioStream_close() cannot wait on it forever. */
    if (u->stream)
        AAudioStream_close(u->stream);

    if (u->thread) {
        pa_asyncmsgq_send(u->thread_mq.inq, NULL, PA_MESSAGE_SHUTDOWN, NULL, 0, NULL);
        pa_thread_free(u->thread);
    }

    pa_thread_mq_done(&u->thread_mq);

    if (u->sink)
        pa_sink_unref(u->sink);

    if (u->rtpoll_item)
        pa_rtpoll_item_free(u->rtpoll_item);

    if (u->recovery_item)
        pa_rtpoll_item_free(u->recovery_item);

    /* No error callback comes after AAudioStream_close() above. */
    if (u->recovery_fdsem)
        pa_fdsem_free(u->recovery_fdsem);

    if (u->callback_msgq)
        pa_asyncmsgq_unref(u->callback_msgq);

    if (u->rtpoll)
        pa_rtpoll_free(u->rtpoll);

    pa_xfree(u);
}
