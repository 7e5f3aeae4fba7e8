/* SPDX-License-Identifier: MIT */
/* The part every write-clock shim shares: the writes of a preloaded
 * client noted in memory (no I/O beside the program's own) and written to
 * $VELMORA_WRITE_LOG when it exits, in write_clock_log.h's format. */
#ifndef VELMORA_WRITE_CLOCK_RECORDS_H
#define VELMORA_WRITE_CLOCK_RECORDS_H

#include <stdint.h>

/* Notes a write of `bytes` made now, after those noted before it. */
void write_clock_note(uint64_t bytes);

#endif
