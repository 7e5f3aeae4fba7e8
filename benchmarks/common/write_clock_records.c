/* SPDX-License-Identifier: MIT */
#include "write_clock_records.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* Notes writes in a fixed table, with the stream bytes counted so far as the offset, and saves the
   table as text from a destructor, which runs when the process exits normally. */
#define MAX_RECORDS (1u << 20)

struct record {
	int64_t ns;
	uint64_t offset, bytes;
};

static struct record records[MAX_RECORDS];
static unsigned count;
static uint64_t written;

void write_clock_note(uint64_t bytes)
{
	struct timespec ts;
	clock_gettime(CLOCK_MONOTONIC, &ts);
	if (count < MAX_RECORDS) {
		records[count].ns = (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
		records[count].offset = written;
		records[count].bytes = bytes;
		++count;
	}
	/* Counted even when the table is full, so the total stays that of the stream. */
	written += bytes;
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
