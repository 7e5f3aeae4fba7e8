// SPDX-License-Identifier: MIT
// The listening Unix socket and the file that names it.
//
// Start-up binds the path once. Before it replaces a socket file that is
// already there it connects to it: a relay that answers keeps its path, and
// this one refuses to start. From then on the supervisor watches the path:
// when it no longer names the socket this relay bound (the file or its
// directory was removed), that is logged once and the path is bound again as
// soon as that works; the accept loop then switches to the new socket. At exit
// the file is removed only while it is still ours (same device and inode), so
// a relay never removes another relay's socket.
//
// Threads: listen_socket_open and listen_socket_close on the main thread
// before and after the accept loop; listen_socket_current on the accept loop;
// listen_socket_watch on the supervisor. The state is guarded by a mutex of
// this file; nothing here runs on an audio thread.
#pragma once

namespace relay {

enum class listen_open_result { listening, already_running, failed };

// Creates, binds (mode 0666) and listens on `path` (at most 107 characters).
// On failure logs why, also on standard error ("bind PATH: <strerror>:
// <what is wrong>: <what to do>", see bind_failure.h), and the
// already-running line when another relay answers at the path.
/* main thread */
listen_open_result listen_socket_open(const char* path);

// The socket the accept loop should wait on: the one it has, or a
// replacement bound since (the old one is closed here). -1 after close.
/* accept loop */
int listen_socket_current();

// One look at the path (supervisor, once a tick).
/* supervisor */
void listen_socket_watch();

// Closes the socket and removes the file if it is still ours. Later watches
// do nothing.
/* main thread */
void listen_socket_close();

}  // namespace relay
