/* SPDX-License-Identifier: MIT */
/* Preloaded into paplay or pacat: notes when each pa_stream_write() returned
 * and how many bytes the stream had been given before it, so that a
 * benchmark knows the write time of every sample of an unmodified program
 * (the same moment the benchmarks take for their own clients' writes).
 * The records stay in memory (no I/O beside the program's own) and go to
 * $VELMORA_WRITE_LOG when the program exits. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <pulse/stream.h>

#define MAX_RECORDS (1u << 20)

struct record {
    int64_t ns;
    uint64_t offset, bytes;
};

static struct record records[MAX_RECORDS];
static unsigned count;
static uint64_t written;

typedef int (*write_fn)(pa_stream *, const void *, size_t, pa_free_cb_t, int64_t, pa_seek_mode_t);

int pa_stream_write(pa_stream *s, const void *data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset,
                    pa_seek_mode_t seek) {
    static write_fn real;
    if (!real) real = (write_fn)dlsym(RTLD_NEXT, "pa_stream_write");
    int r = real(s, data, nbytes, free_cb, offset, seek);
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (r == 0 && count < MAX_RECORDS) {
        records[count].ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
        records[count].offset = written;
        records[count].bytes = nbytes;
        ++count;
    }
    if (r == 0) written += nbytes;
    return r;
}

__attribute__((destructor)) static void save(void) {
    const char *path = getenv("VELMORA_WRITE_LOG");
    if (!path) return;
    FILE *f = fopen(path, "w");
    if (!f) return;
    for (unsigned i = 0; i < count; ++i)
        fprintf(f, "%lld %llu %llu\n", (long long)records[i].ns, (unsigned long long)records[i].offset,
                (unsigned long long)records[i].bytes);
    fclose(f);
}
