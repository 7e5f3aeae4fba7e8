// SPDX-License-Identifier: MIT
// The supervisor thread: once a second, reloads the runtime settings file when
// it changed, watches the output streams of clients that asked for it, and
// binds the socket path again when it no longer names the relay's socket.
#pragma once

#include <cstdint>

namespace relay {

// Modification time of the settings file at the last reload, as seconds x 1e9
// plus nanoseconds; 0 until the first reload. The supervisor's own word: only
// supervisor_tick reads and writes it (tests reset it between cases).
extern int64_t runtime_settings_mtime_ns;

// Thread entry; never returns. Sleeps 1 s, then runs supervisor_tick and
// looks at the listening socket's path (listen_socket_watch), forever.
/* supervisor */
void* supervisor_thread(void*);

// The work of one tick: the settings check, then one walk over client_list
// under client_list_lock (stall watchdog; after a reload, reopens of the
// clients whose stream settings it changed). Times come
// from relay_now_ns(), so a test drives ticks with its own clock.
/* supervisor */
void supervisor_tick();

}  // namespace relay
