/* SPDX-License-Identifier: MIT */
/* Preloaded into pw-cat: notes when each pw_stream_queue_buffer() was
 * called and how many bytes it carried, so that a benchmark knows the
 * write time of every sample of an unmodified client. */
#define _GNU_SOURCE
#include <dlfcn.h>

#include <pipewire/stream.h>

#include "write_clock_records.h"

typedef int (*queue_fn)(struct pw_stream *, struct pw_buffer *);

int pw_stream_queue_buffer(struct pw_stream *stream, struct pw_buffer *buffer)
{
	static queue_fn real;
	if (!real)
		real = (queue_fn)dlsym(RTLD_NEXT, "pw_stream_queue_buffer");
	uint64_t bytes = 0;
	if (buffer && buffer->buffer && buffer->buffer->n_datas > 0 && buffer->buffer->datas[0].chunk)
		bytes = buffer->buffer->datas[0].chunk->size;
	/* Empty buffers (the drain's) carry no sample. */
	if (bytes > 0)
		write_clock_note(bytes);
	return real(stream, buffer);
}
