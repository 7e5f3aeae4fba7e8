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
#include <stdio.h>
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

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: pcm-probe <pcm> stall|prestart|rewind|mmap-capture\n");
        return 2;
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
