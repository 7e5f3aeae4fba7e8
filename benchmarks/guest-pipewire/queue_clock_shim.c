/* SPDX-License-Identifier: MIT */
/* Preloaded into pw-cat: notes when each pw_stream_queue_buffer() was
 * called and how many bytes the stream had been given before it, so that a
 * benchmark knows the write time of every sample of an unmodified client.
 * The records stay in memory and go to $VELMORA_WRITE_LOG at exit. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <pipewire/stream.h>

#define MAX_RECORDS (1u << 20)

struct record {
	int64_t ns;
	uint64_t offset, bytes;
};

static struct record records[MAX_RECORDS];
static unsigned count;
static uint64_t written;

typedef int (*queue_fn)(struct pw_stream *, struct pw_buffer *);

int pw_stream_queue_buffer(struct pw_stream *stream, struct pw_buffer *buffer)
{
	static queue_fn real;
	if (!real)
		real = (queue_fn)dlsym(RTLD_NEXT, "pw_stream_queue_buffer");
	uint64_t bytes = 0;
	if (buffer && buffer->buffer && buffer->buffer->n_datas > 0 && buffer->buffer->datas[0].chunk)
		bytes = buffer->buffer->datas[0].chunk->size;
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	if (bytes > 0 && count < MAX_RECORDS) {
		records[count].ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
		records[count].offset = written;
		records[count].bytes = bytes;
		++count;
	}
	written += bytes;
	return real(stream, buffer);
}

__attribute__((destructor)) static void save(void)
{
	const char *path = getenv("VELMORA_WRITE_LOG");
	if (!path)
		return;
	FILE *f = fopen(path, "w");
	if (!f)
		return;
	for (unsigned i = 0; i < count; ++i)
		fprintf(f, "%lld %llu %llu\n", (long long)records[i].ns, (unsigned long long)records[i].offset,
			(unsigned long long)records[i].bytes);
	fclose(f);
}
