// SPDX-License-Identifier: MIT
// Standard error output of the relay's log: a bounded queue of lines and one
// writer thread that empties it. A thread that logs only copies its line into
// a free slot (no lock, no allocation, no blocking system call); when no slot
// is free the line is dropped and counted, and once the writer can write again
// it logs how many were dropped. So a standard error that nobody reads (a pipe
// whose reader never drains it) stalls the writer alone, never a client
// worker, the accept loop or an audio callback.
//
// On Linux, Debian's liblog writes every line to standard error from the
// calling thread; the relay installs its own liblog logger, which queues the
// line here in liblog's own stderr format, so the host build behaves as the
// device, where liblog hands the line to logd without waiting.
#pragma once

namespace relay {

// Starts the writer thread and, on Linux, routes liblog through the queue.
// Called by the process start before any other thread exists; a line queued
// before then starts it too. Once only; later calls do nothing.
/* main thread */
void log_output_start();

// Queues "VL-Relay: <line>\n" for standard error (the verbose echo).
/* any thread */
void log_output_echo(const char* line);

// Waits until every line queued before the call has been written, or for at
// most `timeout_ms` (the process is about to exit; a stuck standard error
// must not keep it alive).
/* main thread */
void log_output_flush(int timeout_ms);

}  // namespace relay
