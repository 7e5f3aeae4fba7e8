/*
 * xrun-probe: plays through an ALSA PCM with alsa-lib directly, stops
 * writing until the PCM reports the underrun, recovers and plays on.
 * Checks snd_pcm_delay after every step. Prints one "FAIL: ..." line and
 * exits 1 on the first broken expectation, prints "ok" and exits 0 otherwise.
 *
 *   xrun-probe <pcm name>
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

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: xrun-probe <pcm>\n");
        return 2;
    }
    int err = snd_pcm_open(&pcm, argv[1], SND_PCM_STREAM_PLAYBACK, 0);
    if (err < 0) return fail("open", err);
    err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED, 2, RATE, 0,
                             BUFFER * 1000000 / RATE);
    if (err < 0) return fail("set_params", err);

    static float buf[PERIOD * 2];
    for (int i = 0; i < PERIOD; ++i) buf[2 * i] = buf[2 * i + 1] = 0.25f;

    if (play(buf, 50)) return 1;

    /* The writer stalls: the relay drains the ring and the plugin must see
     * the underrun. */
    double deadline = now_s() + 20;
    snd_pcm_sframes_t avail;
    while ((avail = snd_pcm_avail(pcm)) >= 0) {
        if (check_delay("delay during the stall")) return 1;
        if (now_s() > deadline) return fail("no underrun reported after 20 s", (int)avail);
        struct timespec ms10 = {0, 10000000};
        nanosleep(&ms10, NULL);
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
