/* SPDX-License-Identifier: MIT */
/*
 * aaudio-tone: plays a 440 Hz tone (amplitude 0.5, 48000 Hz, stereo, float)
 * through an AAudio output stream with a data callback and an error callback.
 *
 * usage: aaudio-tone [options] [seconds]
 *   seconds            how long to play (default 1); 0 plays until SIGINT or SIGTERM
 *   --wait-usr1        wait for SIGUSR1 before opening the stream
 *   --open-attempts N  try the open up to N times, 20 ms apart (default 1)
 *   --misuse           after close, call requestStart and getXRunCount on the closed stream
 *   --linger           after close, wait for a further SIGINT or SIGTERM before exiting
 *
 * Prints one line per event on stdout: "open failed: <code> <text>",
 * "opened: rate=.. channels=.. format=.. burst=.. buffer=.. capacity=..",
 * "started", "error callback: <code> <text>", "done: frames=.. callbacks=..
 * xruns=.. longest-gap-ms=.. errors=..", "after close: requestStart=..
 * getXRunCount=..". Exits 0 after a played tone, 1 when no stream could be
 * opened or started, 2 on a usage error.
 */
#include <aaudio/AAudio.h>

#include "velmora_version.h"

#include <math.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define RATE 48000
#define CHANNELS 2
#define TONE_HZ 440.0
#define AMPLITUDE 0.5
#define MAX_ERRORS 64

struct player {
    int64_t frames_to_play; /* 0: no limit */
    int64_t frames_played;  /* tone frames written so far */
    double phase;
    /* shared with the main thread */
    atomic_llong callbacks;
    atomic_llong last_callback_ns;
    atomic_llong longest_gap_ns;
    atomic_int error_count;
    aaudio_result_t errors[MAX_ERRORS];
};

static volatile sig_atomic_t got_term;
static volatile sig_atomic_t got_usr1;

static void on_signal(int sig) {
    if (sig == SIGUSR1)
        got_usr1 = 1;
    else
        got_term = 1;
}

static long long now_ns(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}

static void sleep_ms(int ms) {
    struct timespec ts = {ms / 1000, (long)(ms % 1000) * 1000000L};
    nanosleep(&ts, NULL);
}

static aaudio_data_callback_result_t on_data(AAudioStream* stream, void* user, void* audio,
                                             int32_t frames) {
    struct player* p = user;
    float* out = audio;
    (void)stream;
    long long now = now_ns();
    long long last = atomic_exchange(&p->last_callback_ns, now);
    if (last && now - last > atomic_load(&p->longest_gap_ns))
        atomic_store(&p->longest_gap_ns, now - last);
    atomic_fetch_add(&p->callbacks, 1);

    const double step = 2.0 * M_PI * TONE_HZ / RATE;
    for (int32_t f = 0; f < frames; ++f) {
        float v = 0.0f;
        if (p->frames_to_play == 0 || p->frames_played < p->frames_to_play) {
            v = (float)(AMPLITUDE * sin(p->phase));
            p->phase += step;
            if (p->phase >= 2.0 * M_PI) p->phase -= 2.0 * M_PI;
            p->frames_played++;
        }
        for (int c = 0; c < CHANNELS; ++c) out[f * CHANNELS + c] = v;
    }
    if (p->frames_to_play && p->frames_played >= p->frames_to_play)
        return AAUDIO_CALLBACK_RESULT_STOP;
    return AAUDIO_CALLBACK_RESULT_CONTINUE;
}

/* Runs on AAudio's error thread: only records; the main thread reports. */
static void on_error(AAudioStream* stream, void* user, aaudio_result_t error) {
    struct player* p = user;
    (void)stream;
    int n = atomic_load(&p->error_count);
    if (n < MAX_ERRORS) {
        p->errors[n] = error;
        atomic_store(&p->error_count, n + 1);
    }
}

#define USAGE "usage: aaudio-tone [--wait-usr1] [--open-attempts N] [--misuse] [--linger] [seconds]\n"

static int usage(void) {
    fputs(USAGE, stderr);
    return 2;
}

static int help(void) {
    fputs(USAGE
          "Plays a 440 Hz tone (amplitude 0.5, 48000 Hz, stereo, float) through an AAudio\n"
          "output stream and prints one line per event.\n"
          "\n"
          "  seconds            how long to play (default 1); 0 plays until SIGINT or SIGTERM\n"
          "  --wait-usr1        wait for SIGUSR1 before opening the stream\n"
          "  --open-attempts N  try the open up to N times, 20 ms apart (default 1)\n"
          "  --misuse           after close, call requestStart and getXRunCount on the closed stream\n"
          "  --linger           after close, wait for a further SIGINT or SIGTERM before exiting\n"
          "  --help             this text\n"
          "  --version          the version of aaudio-tone\n"
          "\n"
          "Exit codes: 0 played; 1 no stream could be opened or started; 2 bad arguments.\n",
          stdout);
    return 0;
}

static aaudio_result_t open_stream(struct player* p, AAudioStream** stream) {
    AAudioStreamBuilder* b = NULL;
    aaudio_result_t r = AAudio_createStreamBuilder(&b);
    if (r != AAUDIO_OK) return r;
    if (!b) return AAUDIO_ERROR_NO_MEMORY;
    AAudioStreamBuilder_setDirection(b, AAUDIO_DIRECTION_OUTPUT);
    AAudioStreamBuilder_setSampleRate(b, RATE);
    AAudioStreamBuilder_setChannelCount(b, CHANNELS);
    AAudioStreamBuilder_setFormat(b, AAUDIO_FORMAT_PCM_FLOAT);
    AAudioStreamBuilder_setPerformanceMode(b, AAUDIO_PERFORMANCE_MODE_LOW_LATENCY);
    AAudioStreamBuilder_setDataCallback(b, on_data, p);
    AAudioStreamBuilder_setErrorCallback(b, on_error, p);
    r = AAudioStreamBuilder_openStream(b, stream);
    AAudioStreamBuilder_delete(b);
    if (r == AAUDIO_OK && !*stream) r = AAUDIO_ERROR_INTERNAL;
    return r;
}

int main(int argc, char** argv) {
    double seconds = 1.0;
    int wait_usr1 = 0, open_attempts = 1, misuse = 0, linger = 0;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--wait-usr1") == 0) {
            wait_usr1 = 1;
        } else if (strcmp(argv[i], "--open-attempts") == 0 && i + 1 < argc) {
            open_attempts = atoi(argv[++i]);
            if (open_attempts < 1) return usage();
        } else if (strcmp(argv[i], "--misuse") == 0) {
            misuse = 1;
        } else if (strcmp(argv[i], "--linger") == 0) {
            linger = 1;
        } else if (strcmp(argv[i], "--help") == 0) {
            return help();
        } else if (strcmp(argv[i], "--version") == 0) {
            fputs("aaudio-tone " VELMORA_VERSION "\n", stdout);
            return 0;
        } else if (argv[i][0] != '-') {
            char* end;
            seconds = strtod(argv[i], &end);
            if (*end || seconds < 0) return usage();
        } else {
            return usage();
        }
    }
    setvbuf(stdout, NULL, _IOLBF, 0);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGUSR1, &sa, NULL);

    static struct player p;
    p.frames_to_play = (int64_t)llround(seconds * RATE);

    if (wait_usr1) {
        /* Creating a builder is the library's first use: its control socket
           (AAUDIO_HOST_CONTROL) is up from here on. */
        AAudioStreamBuilder* b = NULL;
        if (AAudio_createStreamBuilder(&b) == AAUDIO_OK && b) AAudioStreamBuilder_delete(b);
        printf("waiting for SIGUSR1\n");
        while (!got_usr1 && !got_term) sleep_ms(5);
    }

    AAudioStream* stream = NULL;
    aaudio_result_t r = AAUDIO_ERROR_INTERNAL;
    for (int attempt = 0; attempt < open_attempts; ++attempt) {
        if (attempt) sleep_ms(20);
        stream = NULL;
        r = open_stream(&p, &stream);
        if (r == AAUDIO_OK) break;
        printf("open failed: %d %s\n", r, AAudio_convertResultToText(r));
    }
    if (r != AAUDIO_OK) return 1;
    printf("opened: rate=%d channels=%d format=%d burst=%d buffer=%d capacity=%d\n",
           AAudioStream_getSampleRate(stream), AAudioStream_getChannelCount(stream),
           AAudioStream_getFormat(stream), AAudioStream_getFramesPerBurst(stream),
           AAudioStream_getBufferSizeInFrames(stream), AAudioStream_getBufferCapacityInFrames(stream));

    r = AAudioStream_requestStart(stream);
    if (r != AAUDIO_OK) {
        printf("start failed: %d %s\n", r, AAudio_convertResultToText(r));
        AAudioStream_close(stream);
        return 1;
    }
    printf("started\n");

    int reported = 0;
    while (!got_term && AAudioStream_getState(stream) == AAUDIO_STREAM_STATE_STARTED) {
        int n = atomic_load(&p.error_count);
        for (; reported < n; ++reported)
            printf("error callback: %d %s\n", p.errors[reported],
                   AAudio_convertResultToText(p.errors[reported]));
        sleep_ms(5);
    }
    AAudioStream_requestStop(stream);
    int32_t xruns = AAudioStream_getXRunCount(stream);
    AAudioStream_close(stream);
    int n = atomic_load(&p.error_count);
    for (; reported < n; ++reported)
        printf("error callback: %d %s\n", p.errors[reported],
               AAudio_convertResultToText(p.errors[reported]));
    printf("done: frames=%lld callbacks=%lld xruns=%d longest-gap-ms=%lld errors=%d\n",
           (long long)p.frames_played, (long long)atomic_load(&p.callbacks), xruns,
           (long long)(atomic_load(&p.longest_gap_ns) / 1000000), n);

    if (misuse) {
        aaudio_result_t start = AAudioStream_requestStart(stream);
        int32_t x = AAudioStream_getXRunCount(stream);
        printf("after close: requestStart=%d getXRunCount=%d\n", start, x);
    }
    if (linger) {
        got_term = 0; /* a signal that ended the playing does not end the wait */
        printf("lingering\n");
        while (!got_term) sleep_ms(5);
    }
    return 0;
}
