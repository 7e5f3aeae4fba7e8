// SPDX-License-Identifier: MIT
#ifndef foosinkuserdatahfoo
#define foosinkuserdatahfoo

/***
  module-quillon-sink: the instance record and the module's inner entry
  points.

  Only module-quillon-sink.c and the module's unit tests include this
  header; none of these names is exported from the loaded module (the
  linker script keeps everything but the pa__* entry points local).
***/

/* The pulsecore headers refuse to be read without it. */
#ifdef HAVE_CONFIG_H
#include <config.h>
#endif

#include <stddef.h>
#include <stdint.h>

#include <pulse/sample.h>

#include <pulsecore/asyncmsgq.h>
#include <pulsecore/atomic.h>
#include <pulsecore/core.h>
#include <pulsecore/fdsem.h>
#include <pulsecore/memchunk.h>
#include <pulsecore/module.h>
#include <pulsecore/msgobject.h>
#include <pulsecore/rtpoll.h>
#include <pulsecore/sink.h>
#include <pulsecore/thread.h>
#include <pulsecore/thread-mq.h>

#include <aaudio/AAudio.h>

/* The render request from the AAudio data callback to the I/O thread. It
 * takes the first code after PulseAudio's own sink messages, so it can never
 * collide with a code pa_sink_process_msg() handles: 24 with the 13.0
 * headers, 25 with 16.1. */
enum {
    SINK_MESSAGE_RENDER = PA_SINK_MESSAGE_MAX
};

/* One per loaded instance, zero-filled by pa__init(), freed last by
 * pa__done().
 *
 * Who touches what once pa__init() has returned:
 *   main thread     set-up and teardown only
 *   I/O thread      memchunk (during a render request); the recovery fields;
 *                   stream, burst, capacity, buffer_size and xruns_seen while
 *                   it replaces the stream, when no data callback can run
 *   I/O thread      memchunk (during a render request), frames_rendered,
 *                   start_requested_ns (latency queries)
 *   callback thread buffer_size, xruns_seen (pellam_adapt_buffer())
 *   error thread    failed_stream, failed_error (sink_error_callback())
 * Everything else is written during set-up and only read afterwards. */
struct sink_userdata {
    pa_core *core;
    pa_module *module;
    pa_sink *sink;                  /* NULL until created */

    pa_thread *thread;              /* the I/O thread; NULL until started */
    pa_thread_mq thread_mq;         /* main loop <-> I/O thread */
    pa_rtpoll *rtpoll;              /* the I/O thread's poll loop */
    pa_rtpoll_item *rtpoll_item;    /* reads callback_msgq inside rtpoll */
    pa_asyncmsgq *callback_msgq;    /* render requests, callback thread -> I/O thread */

    pa_memchunk memchunk;           /* wraps AAudio's buffer during one render; index always 0 */
    size_t frame_size;              /* bytes per frame of sample_spec: 4 (s16 stereo) or 8 (float stereo) */

    AAudioStreamBuilder *builder;   /* lives only inside pa_create_aaudio_stream() */
    AAudioStream *stream;           /* NULL until opened */

    pa_sample_spec sample_spec;     /* of the sink and of the stream; always 2 channels, s16le or float32le */
    float volume;                   /* initial sink volume; 1.0 = leave the sink's volume alone */
    int32_t perf_mode;              /* AAUDIO_PERFORMANCE_MODE_* */
    int32_t adaptive;               /* 0 or 1: grow the device buffer after xruns */
    int32_t buffer_frames;          /* requested initial device buffer, frames; 0 = automatic */
    int32_t max_buffer_frames;      /* cap for growth, frames; 0 = the stream's capacity */

    int32_t burst;                  /* frames per burst as the stream reports it; may be <= 0 */
    int32_t capacity;               /* buffer capacity in frames as reported; may be <= 0 */
    int32_t buffer_size;            /* device buffer in frames as last set or read (callback thread) */
    int32_t xruns_seen;             /* stream xrun count at the last growth step that saw new ones (callback thread) */

    /* Recovery from a lost stream or a failed start (sink_recover_stream()). */
    pa_fdsem *recovery_fdsem;       /* wakes the I/O thread for a stream error */
    pa_rtpoll_item *recovery_item;  /* watches recovery_fdsem inside rtpoll */
    pa_atomic_ptr_t failed_stream;  /* the stream that last reported a reopen error; NULL = none (error thread) */
    pa_atomic_t failed_error;       /* its code (error thread) */
    pa_atomic_t retiring;           /* 1 while the stream is being closed: callbacks return at once */
    pa_atomic_t renders_in_flight;  /* data callbacks between their check of retiring and their answer */
    bool replace_pending;           /* the stream is to be replaced (I/O thread) */
    bool start_pending;             /* the sink is opened but the stream did not start (I/O thread) */
    pa_usec_t retry_at;             /* pa_rtclock_now() time of the next attempt; 0 = none waits (I/O thread) */
    pa_usec_t retry_delay;          /* back-off before the next attempt, usec (I/O thread) */
    unsigned failed_attempts;       /* failed starts and opens in a row (I/O thread) */
    /* What latency queries are answered from (I/O thread only). The render
     * itself runs on the I/O thread, so nothing here crosses to the callback
     * thread; the device buffer size is asked of AAudio, whose getters any
     * thread may call. */
    uint64_t frames_rendered;       /* frames handed to the stream by render requests since it was opened;
                                     * the same count as AAudio's frame positions */
    int64_t start_requested_ns;     /* CLOCK_MONOTONIC ns of the last start request; older timestamps are stale */
};

/* Called from the main thread, during pa__init(). Opens (but does not start)
 * the output stream and sizes its buffer. 0 on success, -1 on failure. */
int pa_create_aaudio_stream(struct sink_userdata *u);

/* Called from the AAudio callback thread. */
aaudio_data_callback_result_t sink_data_callback(AAudioStream *stream, void *userdata, void *audio_data, int32_t num_frames);
void pellam_adapt_buffer(struct sink_userdata *u);

/* Called from AAudio's error-reporting thread. */
void sink_error_callback(AAudioStream *stream, void *userdata, aaudio_result_t error);
/* Called from the I/O thread. Microseconds from now_ns (CLOCK_MONOTONIC) until
 * the last frame rendered into AAudio's buffer is presented; never negative. */
int64_t sink_latency_usec(struct sink_userdata *u, int64_t now_ns);

/* Called from the I/O thread. */
int sink_process_msg(pa_msgobject *o, int code, void *data, int64_t offset, pa_memchunk *chunk);
int sink_set_state_in_io_thread(pa_sink *s, pa_sink_state_t new_state, pa_suspend_cause_t new_suspend_cause);
void thread_func(void *userdata);
/* Once per turn of the I/O thread's loop: replaces a lost stream and retries
 * a failed start when their time has come, and sets the poll loop's timer
 * for the next attempt. */
void sink_recover_stream(struct sink_userdata *u);

#endif
