/* SPDX-License-Identifier: MIT */
/*
 * pcm-probe: drives an ALSA playback PCM with alsa-lib directly.
 *
 *   pcm-probe <pcm name> stall     plays, stops writing until the PCM
 *                                  reports the underrun, recovers, plays on;
 *                                  snd_pcm_delay is checked after every step
 *   pcm-probe <pcm name> prestart  writes without starting: nothing may be
 *                                  played before snd_pcm_start
 *   pcm-probe <pcm name> rewind    plays 48000 frames of the test pattern,
 *                                  rewinding 600 frames after every 4800
 *                                  and writing them again; the relay must
 *                                  play each pattern frame exactly once
 *   pcm-probe <pcm name> relay-loss block|nonblock|poll
 *                                  plays until the relay goes away (the
 *                                  test ends it after "playing"): the next
 *                                  write or wait fails with -ENODEV (or
 *                                  -EBADFD), a sleeping poll is woken with
 *                                  POLLERR, snd_pcm_recover fails too, and
 *                                  the PCM is DISCONNECTED
 *   pcm-probe <pcm name> limits playback|capture <format> <buffer> <period>
 *                                  asks for buffer and period (frames, the
 *                                  nearest the PCM grants) in FLOAT_LE,
 *                                  S16_LE or S32_LE at 48000 Hz, prints
 *                                  "granted <buffer> <period>" or "refused";
 *                                  then plays 0.5 s of a 441 Hz sine (left
 *                                  sine, right cosine) or records 1 s and
 *                                  checks the capture tone's periods
 *   pcm-probe <pcm name> idle      what a device scan does, in both
 *                                  directions: open, hw_params (which
 *                                  prepares), sw_params, prepare, avail,
 *                                  delay, a look at the poll descriptors,
 *                                  drop, drain of nothing, close; playback
 *                                  must show the whole buffer free and its
 *                                  descriptor ready, capture nothing ready;
 *                                  neither may need the relay (the test
 *                                  counts its hellos)
 *   pcm-probe <pcm name> mmap-capture
 *                                  records 1.5 s with mmap access, looking
 *                                  at the buffer twice before each commit;
 *                                  the capture tone (1125 Hz) must come out
 *                                  without lost or repeated frames
 *
 * Prints one "FAIL: ..." line and exits 1 on the first broken expectation,
 * prints "ok" and exits 0 otherwise.
 */
#include <alsa/asoundlib.h>
#include <math.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define RATE 48000
#define BUFFER 4800 /* frames */
#define PERIOD 480
#define SANE_DELAY_MAX (BUFFER + 65536) /* our buffer plus the largest device buffer */

static snd_pcm_t *pcm;

static int fail(const char *what, int err) {
    printf("FAIL: %s: %d (%s)\n", what, err, err < 0 ? snd_strerror(err) : "");
    return 1;
}

/* delay must never be a transient error and must stay within what can be
 * queued. */
static int check_delay(const char *when) {
    snd_pcm_sframes_t d = -1;
    int err = snd_pcm_delay(pcm, &d);
    if (err < 0) return fail(when, err);
    if (d < 0 || d > SANE_DELAY_MAX) {
        printf("FAIL: %s: delay %ld frames\n", when, (long)d);
        return 1;
    }
    return 0;
}

static int play(float *buf, int periods) {
    for (int i = 0; i < periods; ++i) {
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, buf, PERIOD);
        if (n != PERIOD) return fail("writei", (int)n);
        if (check_delay("delay while playing")) return 1;
    }
    return 0;
}

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, NULL);
}

static float buf[PERIOD * 2];

/* Frames written before the start stay queued, however long we wait; after
 * snd_pcm_start they are played. */
static int prestart(void) {
    snd_pcm_sw_params_t *sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm, sw);
    snd_pcm_uframes_t boundary;
    snd_pcm_sw_params_get_boundary(sw, &boundary);
    snd_pcm_sw_params_set_start_threshold(pcm, sw, boundary);
    int err = snd_pcm_sw_params(pcm, sw);
    if (err < 0) return fail("sw_params", err);
    for (int i = 0; i < 4; ++i)
        if (snd_pcm_writei(pcm, buf, PERIOD) != PERIOD) return fail("writei before start", i);
    const snd_pcm_sframes_t queued_avail = BUFFER - 4 * PERIOD;
    /* The relay plays 48 frames a millisecond: had the frames been
     * published, a period would be gone well within this time. */
    sleep_ms(300);
    snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    if (avail != queued_avail) return fail("avail before start changed", (int)avail);
    if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED) return fail("state before start", snd_pcm_state(pcm));
    if ((err = snd_pcm_start(pcm)) < 0) return fail("start", err);
    double deadline = now_s() + 20;
    while ((avail = snd_pcm_avail(pcm)) >= 0 && avail == queued_avail) {
        if (now_s() > deadline) return fail("nothing played after start", (int)avail);
        sleep_ms(5);
    }
    if (avail < 0) return fail("avail after start", (int)avail);
    snd_pcm_drain(pcm);
    return 0;
}

#define CAPTURE_FRAMES (RATE * 3 / 2)

/* With mmap access ioplug fills its buffer from the plugin at each
 * snd_pcm_mmap_begin; a second one before the commit must not fill the same
 * span again with newer frames. */
static int mmap_capture(const char *name) {
    static float rec[CAPTURE_FRAMES * 2];
    int err = snd_pcm_open(&pcm, name, SND_PCM_STREAM_CAPTURE, 0);
    if (err < 0) return fail("open capture", err);
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_MMAP_INTERLEAVED, 2, RATE, 0, 100000);
    if (err < 0) return fail("set_params", err);
    snd_pcm_uframes_t buffer, period;
    if ((err = snd_pcm_get_params(pcm, &buffer, &period)) < 0) return fail("get_params", err);
    if ((err = snd_pcm_start(pcm)) < 0) return fail("start", err);
    size_t got = 0;
    double deadline = now_s() + 20;
    while (got < CAPTURE_FRAMES) {
        if (now_s() > deadline) return fail("capture too slow", (int)got);
        if ((err = snd_pcm_wait(pcm, 1000)) < 0) return fail("wait", err);
        /* Look at the buffer, then, once more has come (the relay delivers
         * in bursts), look again before the commit: the second look must
         * add the new frames, not hand the same span again. */
        const snd_pcm_channel_area_t *areas;
        snd_pcm_uframes_t offset, frames = CAPTURE_FRAMES - got;
        if (snd_pcm_avail_update(pcm) < 0) return fail("avail_update", -1);
        if ((err = snd_pcm_mmap_begin(pcm, &areas, &offset, &frames)) < 0) return fail("mmap_begin", err);
        snd_pcm_uframes_t first = frames;
        double until = now_s() + 0.5;
        while (frames == first && frames < CAPTURE_FRAMES - got && offset + frames < buffer && now_s() < until) {
            sleep_ms(1);
            snd_pcm_sframes_t a = snd_pcm_avail_update(pcm);
            if (a < 0) return fail("avail_update", (int)a);
            frames = CAPTURE_FRAMES - got;
            if ((err = snd_pcm_mmap_begin(pcm, &areas, &offset, &frames)) < 0) return fail("mmap_begin", err);
        }
        const float *src = (const float *)((const char *)areas[0].addr + areas[0].first / 8 + offset * areas[0].step / 8);
        memcpy(rec + got * 2, src, frames * 2 * sizeof(float));
        snd_pcm_sframes_t done = snd_pcm_mmap_commit(pcm, offset, frames);
        if (done != (snd_pcm_sframes_t)frames) return fail("mmap_commit", (int)done);
        got += frames;
    }
    snd_pcm_drop(pcm);
    snd_pcm_close(pcm);
    /* The second half (the shared capture stream may start late): every
     * period between rising crossings of the 1125 Hz tone is 42 or 43
     * frames; a lost or repeated burst shifts the phase by half a period. */
    size_t prev = 0, seen = 0;
    for (size_t i = CAPTURE_FRAMES / 2; i < CAPTURE_FRAMES; ++i) {
        if (rec[2 * (i - 1)] < 0 && rec[2 * i] >= 0) {
            if (prev && (i - prev < 41 || i - prev > 44)) {
                printf("FAIL: period of %zu frames at frame %zu\n", i - prev, i);
                return 1;
            }
            prev = i;
            ++seen;
        }
    }
    if (seen < 500) return fail("too few tone periods", (int)seen);
    return 0;
}

/* The bit-exact test pattern of alsa_plugin_test.cpp, frame i. */
static void pattern_frame(size_t i, float *lr) {
    lr[0] = (float)((i * 7919) % 20011 + 1) / 20013.0f;
    lr[1] = -(float)((i * 104729) % 19997 + 1) / 19999.0f;
}

#define PATTERN_FRAMES 48000

static int rewind_play(void) {
    static float frames[PATTERN_FRAMES * 2];
    for (size_t i = 0; i < PATTERN_FRAMES; ++i) pattern_frame(i, frames + 2 * i);
    size_t pos = 0, next_rewind = 4800;
    int rewinds = 0;
    while (pos < PATTERN_FRAMES) {
        size_t n = PATTERN_FRAMES - pos < PERIOD ? PATTERN_FRAMES - pos : PERIOD;
        snd_pcm_sframes_t w = snd_pcm_writei(pcm, frames + 2 * pos, n);
        if (w < 0) return fail("writei", (int)w);
        pos += (size_t)w;
        if (pos >= next_rewind && pos < PATTERN_FRAMES) {
            next_rewind += 4800;
            snd_pcm_sframes_t can = snd_pcm_rewindable(pcm);
            if (can < 0) return fail("rewindable", (int)can);
            snd_pcm_sframes_t back = snd_pcm_rewind(pcm, can < 600 ? can : 600);
            if (back < 0) return fail("rewind", (int)back);
            pos -= (size_t)back;
            if (back > 0) ++rewinds;
            if (check_delay("delay after a rewind")) return 1;
        }
    }
    if (rewinds < 5) return fail("too few rewinds took effect", rewinds);
    int err = snd_pcm_drain(pcm);
    if (err < 0) return fail("drain", err);
    return 0;
}

/* Readiness of the PCM's poll descriptors after `ms` of poll. */
static int poll_ready(int ms, unsigned short *revents) {
    struct pollfd pfds[4];
    int nfds = snd_pcm_poll_descriptors_count(pcm);
    if (nfds <= 0 || nfds > 4) return fail("poll descriptors", nfds);
    snd_pcm_poll_descriptors(pcm, pfds, (unsigned)nfds);
    if (poll(pfds, (nfds_t)nfds, ms) < 0) return fail("poll", -1);
    int err = snd_pcm_poll_descriptors_revents(pcm, pfds, (unsigned)nfds, revents);
    if (err < 0) return fail("poll revents", err);
    return 0;
}

static int idle_direction(const char *name, snd_pcm_stream_t stream) {
    const int capture = stream == SND_PCM_STREAM_CAPTURE;
    for (int round = 0; round < 3; ++round) {
        int err = snd_pcm_open(&pcm, name, stream, round == 0 ? SND_PCM_NONBLOCK : 0);
        if (err < 0) return fail("open", err);
        err = snd_pcm_set_params(pcm, round == 2 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_FLOAT_LE,
                                 round == 1 ? SND_PCM_ACCESS_MMAP_INTERLEAVED : SND_PCM_ACCESS_RW_INTERLEAVED, 2,
                                 RATE, 1, 50000);
        if (err < 0) return fail("set_params", err);
        snd_pcm_uframes_t buffer, period;
        if ((err = snd_pcm_get_params(pcm, &buffer, &period)) < 0) return fail("get_params", err);
        if ((err = snd_pcm_prepare(pcm)) < 0) return fail("prepare", err);
        if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED) return fail("state after prepare", snd_pcm_state(pcm));
        snd_pcm_sframes_t avail = snd_pcm_avail(pcm), delay = -1;
        if (avail != (capture ? 0 : (snd_pcm_sframes_t)buffer)) return fail("avail before the first write", (int)avail);
        if ((err = snd_pcm_delay(pcm, &delay)) < 0) return fail("delay before the first write", err);
        if (delay != 0) return fail("delay before the first write is not 0", (int)delay);
        /* Playback: room for a whole buffer, so the descriptor is ready at
         * once, on every look; capture has nothing before its start. */
        for (int look = 0; look < 2; ++look) {
            unsigned short revents = 0;
            if (poll_ready(capture ? 50 : 1000, &revents)) return 1;
            if (capture ? revents != 0 : !(revents & POLLOUT)) return fail("poll revents before the first write", revents);
        }
        if ((err = snd_pcm_drop(pcm)) < 0) return fail("drop", err);
        if ((err = snd_pcm_prepare(pcm)) < 0) return fail("prepare after drop", err);
        if (!capture && (err = snd_pcm_drain(pcm)) < 0) return fail("drain of nothing", err);
        if ((err = snd_pcm_close(pcm)) < 0) return fail("close", err);
    }
    return 0;
}

/* The error of a vanished device, and the state alsa-lib shows for it. */
static int check_gone(const char *what, int err) {
    if (err != -ENODEV && err != -EBADFD) return fail(what, err);
    int rec = snd_pcm_recover(pcm, err, 1);
    if (rec >= 0) return fail("recover succeeded after the relay went away", rec);
    if (snd_pcm_state(pcm) != SND_PCM_STATE_DISCONNECTED)
        return fail("state after the relay went away", snd_pcm_state(pcm));
    snd_pcm_sframes_t n = snd_pcm_writei(pcm, buf, PERIOD);
    if (n != -ENODEV && n != -EBADFD) return fail("writei after the relay went away", (int)n);
    return 0;
}

static int relay_loss(const char *mode) {
    int nonblock = strcmp(mode, "block") != 0;
    int use_poll = !strcmp(mode, "poll");
    if (nonblock && (snd_pcm_nonblock(pcm, 1)) < 0) return fail("nonblock", -1);
    int nfds = snd_pcm_poll_descriptors_count(pcm);
    if (nfds <= 0 || nfds > 4) return fail("poll descriptors", nfds);
    struct pollfd pfds[4];
    double started = now_s(), deadline = started + 60;
    int announced = 0;
    for (;;) {
        if (now_s() > deadline) return fail("no error within 60 s", 0);
        if (!announced && now_s() - started > 0.3) {
            /* The test ends the relay once it reads this. */
            printf("playing\n");
            fflush(stdout);
            announced = 1;
        }
        if (use_poll) {
            /* Sleep until the PCM wants more (or reports an error). */
            snd_pcm_poll_descriptors(pcm, pfds, (unsigned)nfds);
            int rc = poll(pfds, (nfds_t)nfds, 10000);
            if (rc == 0) return fail("poll slept 10 s", 0);
            unsigned short revents = 0;
            int err = snd_pcm_poll_descriptors_revents(pcm, pfds, (unsigned)nfds, &revents);
            if (err < 0) return check_gone("poll revents", err);
            if (revents & POLLERR) {
                snd_pcm_sframes_t n = snd_pcm_writei(pcm, buf, PERIOD);
                if (n >= 0) return fail("writei after POLLERR", (int)n);
                return check_gone("writei after POLLERR", (int)n);
            }
            if (!(revents & POLLOUT)) continue;
            /* Fill what there is room for, as a poll loop does: a buffer
             * short of the start threshold never starts otherwise. */
            snd_pcm_sframes_t n;
            while ((n = snd_pcm_writei(pcm, buf, PERIOD)) > 0) {
            }
            if (n == -EAGAIN || n == 0) continue;
            if (n == -EPIPE) return fail("underrun instead of an error", (int)n);
            return check_gone("writei", (int)n);
        }
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, buf, PERIOD);
        if (n == -EAGAIN) {
            if (!use_poll) {
                int err = snd_pcm_wait(pcm, 10000);
                if (err < 0) return check_gone("wait", err);
                if (err == 0) return fail("wait slept 10 s", 0);
            }
            continue;
        }
        if (n == -EPIPE) return fail("underrun instead of an error", (int)n);
        if (n < 0) return check_gone("writei", (int)n);
    }
}

/* One sample of the pattern in format fmt at ring value v. */
static void put_sample(snd_pcm_format_t fmt, void *dst, size_t i, double v) {
    if (fmt == SND_PCM_FORMAT_S16_LE)
        ((int16_t *)dst)[i] = (int16_t)lrint(v * 32767.0);
    else if (fmt == SND_PCM_FORMAT_S32_LE)
        ((int32_t *)dst)[i] = (int32_t)lrint(v * 2147483647.0);
    else
        ((float *)dst)[i] = (float)v;
}

static double get_sample(snd_pcm_format_t fmt, const void *src, size_t i) {
    if (fmt == SND_PCM_FORMAT_S16_LE) return ((const int16_t *)src)[i] / 32768.0;
    if (fmt == SND_PCM_FORMAT_S32_LE) return ((const int32_t *)src)[i] / 2147483648.0;
    return ((const float *)src)[i];
}

#define LIMITS_PLAY_FRAMES (RATE / 2)
#define LIMITS_REC_FRAMES RATE

static int limits(const char *name, const char *dir, const char *format, long want_buffer, long want_period) {
    int capture = !strcmp(dir, "capture");
    snd_pcm_format_t fmt = snd_pcm_format_value(format);
    if (fmt == SND_PCM_FORMAT_UNKNOWN) return fail("format", -1);
    int err = snd_pcm_open(&pcm, name, capture ? SND_PCM_STREAM_CAPTURE : SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) return fail("open", err);
    snd_pcm_hw_params_t *hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    unsigned rate = RATE;
    snd_pcm_uframes_t buffer = (snd_pcm_uframes_t)want_buffer, period = (snd_pcm_uframes_t)want_period;
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw, fmt)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm, hw, 2)) < 0 ||
        (err = snd_pcm_hw_params_set_rate_near(pcm, hw, &rate, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &buffer)) < 0 ||
        (err = snd_pcm_hw_params_set_period_size_near(pcm, hw, &period, 0)) < 0 ||
        (err = snd_pcm_hw_params(pcm, hw)) < 0) {
        printf("refused %s\n", snd_strerror(err));
        snd_pcm_close(pcm);
        return 0;
    }
    snd_pcm_get_params(pcm, &buffer, &period);
    printf("granted %lu %lu\n", (unsigned long)buffer, (unsigned long)period);
    const size_t width = (size_t)snd_pcm_format_physical_width(fmt) / 8;
    if (!capture) {
        char *frames = malloc((size_t)LIMITS_PLAY_FRAMES * 2 * width);
        for (size_t i = 0; i < LIMITS_PLAY_FRAMES; ++i) {
            double ph = 2 * M_PI * 441.0 * (double)i / RATE;
            put_sample(fmt, frames, 2 * i, 0.5 * sin(ph));
            put_sample(fmt, frames, 2 * i + 1, 0.5 * cos(ph));
        }
        for (size_t pos = 0; pos < LIMITS_PLAY_FRAMES;) {
            snd_pcm_sframes_t n = snd_pcm_writei(pcm, frames + pos * 2 * width, LIMITS_PLAY_FRAMES - pos);
            if (n == -EPIPE) n = snd_pcm_recover(pcm, (int)n, 1); /* a loaded machine: silence, no loss */
            if (n < 0) return fail("writei", (int)n);
            pos += (size_t)n;
        }
        if ((err = snd_pcm_drain(pcm)) < 0) return fail("drain", err);
        free(frames);
        snd_pcm_close(pcm);
        return 0;
    }
    char *frames = malloc((size_t)LIMITS_REC_FRAMES * 2 * width);
    for (size_t pos = 0; pos < LIMITS_REC_FRAMES;) {
        snd_pcm_sframes_t n = snd_pcm_readi(pcm, frames + pos * 2 * width, LIMITS_REC_FRAMES - pos);
        if (n < 0) return fail("readi", (int)n); /* an overrun loses frames: not clean */
        pos += (size_t)n;
    }
    snd_pcm_close(pcm);
    /* From the second quarter on (the shared capture stream may start
     * late): every period of the 1125 Hz tone is 42 or 43 frames. */
    size_t prev = 0, seen = 0;
    for (size_t i = LIMITS_REC_FRAMES / 4; i < LIMITS_REC_FRAMES; ++i) {
        if (get_sample(fmt, frames, 2 * (i - 1)) < 0 && get_sample(fmt, frames, 2 * i) >= 0) {
            if (prev && (i - prev < 41 || i - prev > 44)) {
                printf("FAIL: period of %zu frames at frame %zu\n", i - prev, i);
                return 1;
            }
            prev = i;
            ++seen;
        }
    }
    free(frames);
    if (seen < 700) return fail("too few tone periods", (int)seen);
    return 0;
}

int main(int argc, char **argv) {
    if (argc == 7 && !strcmp(argv[2], "limits")) {
        if (limits(argv[1], argv[3], argv[4], atol(argv[5]), atol(argv[6]))) return 1;
        printf("ok\n");
        return 0;
    }
    if (argc == 4 && !strcmp(argv[2], "relay-loss")) {
        int err = snd_pcm_open(&pcm, argv[1], SND_PCM_STREAM_PLAYBACK, 0);
        if (err < 0) return fail("open", err);
        err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, RATE, 0, 100000);
        if (err < 0) return fail("set_params", err);
        for (int i = 0; i < PERIOD; ++i) buf[2 * i] = buf[2 * i + 1] = 0.25f;
        if (relay_loss(argv[3])) return 1;
        printf("ok\n");
        return 0;
    }
    if (argc != 3) {
        fprintf(stderr, "usage: pcm-probe <pcm> stall|prestart|rewind|idle|mmap-capture|relay-loss MODE|limits ...\n");
        return 2;
    }
    if (!strcmp(argv[2], "idle")) {
        if (idle_direction(argv[1], SND_PCM_STREAM_PLAYBACK) || idle_direction(argv[1], SND_PCM_STREAM_CAPTURE))
            return 1;
        printf("ok\n");
        return 0;
    }
    if (!strcmp(argv[2], "mmap-capture")) {
        if (mmap_capture(argv[1])) return 1;
        printf("ok\n");
        return 0;
    }
    int err = snd_pcm_open(&pcm, argv[1], SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) return fail("open", err);
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, RATE, 0,
                             (unsigned)((long long)BUFFER * 1000000 / RATE));
    if (err < 0) return fail("set_params", err);
    snd_pcm_uframes_t buffer, period;
    if ((err = snd_pcm_get_params(pcm, &buffer, &period)) < 0) return fail("get_params", err);
    if (buffer != BUFFER) return fail("buffer size", (int)buffer);

    for (int i = 0; i < PERIOD; ++i) buf[2 * i] = buf[2 * i + 1] = 0.25f;
    if (!strcmp(argv[2], "rewind")) {
        if (rewind_play()) return 1;
        printf("ok\n");
        return 0;
    }
    if (!strcmp(argv[2], "prestart")) {
        if (prestart()) return 1;
        printf("ok\n");
        return 0;
    }

    if (play(buf, 50)) return 1;

    /* The writer stalls: the relay drains the ring and the plugin must see
     * the underrun. */
    double deadline = now_s() + 20;
    snd_pcm_sframes_t avail;
    while ((avail = snd_pcm_avail(pcm)) >= 0) {
        if (check_delay("delay during the stall")) return 1;
        if (now_s() > deadline) return fail("no underrun reported after 20 s", (int)avail);
        sleep_ms(10);
    }
    if (avail != -EPIPE) return fail("avail after the stall", (int)avail);
    if (snd_pcm_state(pcm) != SND_PCM_STATE_XRUN) return fail("state after the stall", snd_pcm_state(pcm));
    if (check_delay("delay in xrun")) return 1;
    snd_pcm_sframes_t n = snd_pcm_writei(pcm, buf, PERIOD);
    if (n != -EPIPE) return fail("writei after the stall", (int)n);

    err = snd_pcm_recover(pcm, (int)n, 1);
    if (err < 0) return fail("recover", err);
    if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED) return fail("state after recover", snd_pcm_state(pcm));
    if (check_delay("delay after recover")) return 1;

    if (play(buf, 50)) return 1;
    err = snd_pcm_drain(pcm);
    if (err < 0) return fail("drain", err);
    snd_pcm_close(pcm);
    printf("ok\n");
    return 0;
}
