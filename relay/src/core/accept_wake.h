// SPDX-License-Identifier: MIT
// A self-pipe that wakes the accept loop: a stop signal, a connection that
// closed (a slot or descriptor came free), a replacement listening socket.
// One byte per event; a full pipe already holds a wake-up, so nothing is lost.
#pragma once

namespace relay {

// Creates the pipe (main thread, before any thread or handler that pokes it).
// False when it cannot be made: the loop then falls back to its time-outs.
/* main thread */
bool accept_wake_init();

// Read end for poll; -1 without a pipe.
/* accept loop */
int accept_wake_fd();

// Async-signal-safe; any thread. A no-op before accept_wake_init.
/* any thread */
void accept_wake();

// Empties the pipe (accept loop only).
/* accept loop */
void accept_wake_drain();

}  // namespace relay
