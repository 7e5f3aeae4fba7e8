/* SPDX-License-Identifier: MIT */
/*
 * pa-client: PortAudio (Debian's libportaudio2, ALSA host API) as programs
 * use it, against an ALSA device named on the command line.
 *
 *   pa-client scan <device>
 *       Pa_Initialize (which opens every ALSA device to learn what it
 *       takes), then Pa_IsFormatSupported for output and input of <device>
 *       at 48000 and 44100 Hz, stereo float and 16-bit; prints one line per
 *       question ("output 48000 float32: supported") and "devices <n>".
 *   pa-client play <device> <frames> blocking|callback
 *       plays <frames> frames of the counting pattern (16-bit stereo at
 *       48000 Hz; left: frame index mod 30000 + 1, right: index / 30000 + 1)
 *       with Pa_WriteStream or from the stream callback, then Pa_StopStream
 *       and Pa_CloseStream, as a player ends.
 *
 * Debian's PortAudio (19.6) never drains an ALSA stream: Pa_StopStream and
 * a callback's paComplete end it with snd_pcm_drop, which discards whatever
 * is still queued, on a sound card as anywhere. So a player lets its last
 * frame play before it stops: the callback mode waits until the stream time
 * passes the DAC time PortAudio gave for the last frame (computed from the
 * device's snd_pcm_delay: a delay reported short cuts the end off), the
 * blocking mode follows the pattern with half a second of silence.
 *
 * Prints "FAIL: ..." and exits 1 on the first failure, "ok" and 0 otherwise.
 */
#include <portaudio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define RATE 48000
#define SPAN 30000 /* the counting pattern's left channel period */

static int fail(const char *what, PaError err) {
    printf("FAIL: %s: %d (%s)\n", what, err, err < 0 ? Pa_GetErrorText(err) : "");
    return 1;
}

static PaDeviceIndex find_device(const char *name) {
    PaDeviceIndex n = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; i < n; ++i) {
        const PaDeviceInfo *info = Pa_GetDeviceInfo(i);
        if (info && !strcmp(info->name, name)) return i;
    }
    return paNoDevice;
}

static int scan(const char *name) {
    PaDeviceIndex dev = find_device(name);
    if (dev == paNoDevice) return fail("device not listed", 0);
    printf("devices %d\n", Pa_GetDeviceCount());
    static const double rates[] = {48000, 44100};
    static const struct {
        PaSampleFormat format;
        const char *name;
    } formats[] = {{paFloat32, "float32"}, {paInt16, "int16"}};
    for (int input = 0; input < 2; ++input) {
        for (size_t r = 0; r < sizeof rates / sizeof rates[0]; ++r) {
            for (size_t f = 0; f < sizeof formats / sizeof formats[0]; ++f) {
                PaStreamParameters p = {dev, 2, formats[f].format, 0.05, NULL};
                PaError err = input ? Pa_IsFormatSupported(&p, NULL, rates[r]) : Pa_IsFormatSupported(NULL, &p, rates[r]);
                printf("%s %.0f %s: %s\n", input ? "input" : "output", rates[r], formats[f].name,
                       err == paFormatIsSupported ? "supported" : Pa_GetErrorText(err));
                if (err != paFormatIsSupported) return fail("format not supported", err);
            }
        }
    }
    return 0;
}

static void pattern_frame(unsigned long i, short *lr) {
    lr[0] = (short)(i % SPAN + 1);
    lr[1] = (short)(i / SPAN + 1);
}

struct play_state {
    unsigned long next, frames;
    double last_dac;  /* stream time at which the last pattern frame is heard */
    int written;      /* the last pattern frame has been handed over (atomic) */
};

static int play_callback(const void *in, void *out, unsigned long count, const PaStreamCallbackTimeInfo *time,
                         PaStreamCallbackFlags flags, void *user) {
    (void)in, (void)flags;
    struct play_state *s = user;
    short *o = out;
    for (unsigned long k = 0; k < count; ++k) {
        if (s->next < s->frames) {
            pattern_frame(s->next++, o + 2 * k);
            if (s->next == s->frames) {
                s->last_dac = time->outputBufferDacTime + (double)(k + 1) / RATE;
                __atomic_store_n(&s->written, 1, __ATOMIC_RELEASE);
            }
        } else {
            o[2 * k] = o[2 * k + 1] = 0;
        }
    }
    return paContinue;
}

static void sleep_ms(long ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000};
    nanosleep(&ts, NULL);
}

static int play(const char *name, unsigned long frames, int callback) {
    PaDeviceIndex dev = find_device(name);
    if (dev == paNoDevice) return fail("device not listed", 0);
    PaStreamParameters p = {dev, 2, paInt16, Pa_GetDeviceInfo(dev)->defaultLowOutputLatency, NULL};
    struct play_state s = {0, frames, 0.0, 0};
    PaStream *stream;
    PaError err = Pa_OpenStream(&stream, NULL, &p, RATE, paFramesPerBufferUnspecified, paNoFlag,
                                callback ? play_callback : NULL, callback ? &s : NULL);
    if (err != paNoError) return fail("Pa_OpenStream", err);
    if ((err = Pa_StartStream(stream)) != paNoError) return fail("Pa_StartStream", err);
    if (callback) {
        /* Until the last frame is written, then until it is heard: time-outs
         * generous, it plays in real time (slower on a loaded machine and
         * under emulation). */
        for (int waited = 0; !__atomic_load_n(&s.written, __ATOMIC_ACQUIRE); waited += 10) {
            if (waited > 60000 + (int)(frames / 48)) return fail("the callback never wrote the last frame", 0);
            sleep_ms(10);
        }
        if (s.last_dac <= 0) return fail("no DAC time for the last frame", 0);
        for (int waited = 0; Pa_GetStreamTime(stream) < s.last_dac + 0.02; waited += 5) {
            if (waited > 30000) return fail("the stream time never passed the last frame's DAC time", 0);
            sleep_ms(5);
        }
    } else {
        short chunk[2 * 1024];
        while (s.next < frames) {
            unsigned long n = frames - s.next < 1024 ? frames - s.next : 1024;
            for (unsigned long k = 0; k < n; ++k) pattern_frame(s.next + k, chunk + 2 * k);
            err = Pa_WriteStream(stream, chunk, n);
            /* An underrun on a loaded machine plays silence, loses nothing. */
            if (err != paNoError && err != paOutputUnderflowed) return fail("Pa_WriteStream", err);
            s.next += n;
        }
        memset(chunk, 0, sizeof chunk);
        for (unsigned long silence = 0; silence < RATE / 2; silence += 1024) {
            err = Pa_WriteStream(stream, chunk, 1024);
            if (err != paNoError && err != paOutputUnderflowed) return fail("Pa_WriteStream", err);
        }
    }
    if ((err = Pa_StopStream(stream)) != paNoError) return fail("Pa_StopStream", err);
    if ((err = Pa_CloseStream(stream)) != paNoError) return fail("Pa_CloseStream", err);
    return 0;
}

int main(int argc, char **argv) {
    int scan_mode = argc == 3 && !strcmp(argv[1], "scan");
    int play_mode = argc == 5 && !strcmp(argv[1], "play");
    if (!scan_mode && !play_mode) {
        fprintf(stderr, "usage: pa-client scan <device> | play <device> <frames> blocking|callback\n");
        return 2;
    }
    PaError err = Pa_Initialize();
    if (err != paNoError) return fail("Pa_Initialize", err);
    int failed = scan_mode ? scan(argv[2]) : play(argv[2], strtoul(argv[3], NULL, 10), !strcmp(argv[4], "callback"));
    Pa_Terminate();
    if (failed) return 1;
    printf("ok\n");
    return 0;
}
