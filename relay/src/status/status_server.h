// SPDX-License-Identifier: MIT
// The status socket: a Unix stream socket beside the relay's own, by default
// mode 0600 (its replies show other programs' names and process ids; the
// relay's --status-mode and --status-group open it to a group), answering
// one-line requests with JSON Lines. A thread accepts; each connection gets a
// thread of its own, so a peer that never reads holds up nothing but itself.
#pragma once

#include <string>

namespace relay {

// Who may connect: the file's mode and, when gid >= 0, its group.
struct status_access {
    unsigned mode = 0600;
    long gid = -1;
};

// Binds and listens at `path` (a stale socket there is replaced; any other
// file is left alone and the bind fails) and starts the accepting thread.
// `relay_socket_path` is reported by the `relay` request. 0, or 1 after
// logging why (and saying it on standard error), like the relay's own socket.
/* main thread */
int status_server_start(const std::string& path, const std::string& relay_socket_path,
                        const status_access& who = {});

// Main thread, at exit: removes the socket file (when it still is a socket).
/* main thread */
void status_server_stop();

}  // namespace relay
