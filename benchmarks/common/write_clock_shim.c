/* SPDX-License-Identifier: MIT */
/* Preloaded into paplay or pacat: notes when each pa_stream_write() returned
 * and how many bytes the stream had been given before it, so that a
 * benchmark knows the write time of every sample of an unmodified program
 * (the same moment the benchmarks take for their own clients' writes). */
#define _GNU_SOURCE
#include <dlfcn.h>

#include <pulse/stream.h>

#include "write_clock_records.h"

typedef int (*write_fn)(pa_stream *, const void *, size_t, pa_free_cb_t, int64_t, pa_seek_mode_t);

int pa_stream_write(pa_stream *s, const void *data, size_t nbytes, pa_free_cb_t free_cb, int64_t offset,
                    pa_seek_mode_t seek) {
    static write_fn real;
    if (!real) real = (write_fn)dlsym(RTLD_NEXT, "pa_stream_write");
    int r = real(s, data, nbytes, free_cb, offset, seek);
    if (r == 0) write_clock_note(nbytes);
    return r;
}
