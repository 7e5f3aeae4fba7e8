// SPDX-License-Identifier: MIT
// Standard error output of the relay's log: a bounded queue of lines and one
// writer thread that empties it. A thread that logs only copies its line into
// a free slot (no lock, no allocation, no blocking system call); when no slot
// is free the line is dropped and counted, and once the writer can write again
// it logs how many were dropped. So a standard error that nobody reads (a pipe
// whose reader never drains it) stalls the writer alone, never a client
// worker, the accept loop or an audio callback.
//
// Every line leaves in one form, logcat's "threadtime" with the year:
//   2027-01-02 14:45:01.123  4242  4250 I VL-Relay: <text>
// (local time to the millisecond, pid, tid, priority letter, tag).
//
// On Linux, Debian's liblog writes every line to standard error from the
// calling thread; the relay installs its own liblog logger, which queues the
// line here instead, so the host build behaves as the device, where liblog
// hands the line to logd without waiting. There liblog's line is the relay's
// one copy on standard error; on the device the verbose echo is.
#pragma once

namespace relay {

// Starts the writer thread and, on Linux, routes liblog through the queue.
// Called by the process start before any other thread exists; a line queued
// before then starts it too. Once only; later calls do nothing.
/* main thread */
void log_output_start();

// Queues `line` under the tag "VL-Relay", priority I, for standard error (the
// verbose echo on the device).
/* any thread */
void log_output_echo(const char* line);

// Waits until every line queued before the call has been written, or for at
// most `timeout_ms` (the process is about to exit; a stuck standard error
// must not keep it alive).
/* main thread */
void log_output_flush(int timeout_ms);

}  // namespace relay
