// SPDX-License-Identifier: MIT
// One connection to the status socket: requests, one per line, answered in
// JSON Lines, each reply closed by {"end":true}.
//
//   clients      one object per connected client
//   relay        one object: the relay's own state
//   watch <ms>   the clients reply again every <ms> (at least 100) until the
//                peer closes
//   log          the newest 200 log lines the relay kept
//   dump         relay, clients and log in one reply, each object wrapped as
//                {"relay":...}, {"client":...}, {"log":...}
#pragma once

#include <string>

namespace relay {

inline constexpr int STATUS_WATCH_MIN_MS = 100;

struct status_paths {
    std::string socket;  // the relay's socket
    std::string status;  // this socket
};

// Serves the connection `fd` until the peer leaves, then closes it.
// Runs on the connection's own thread; blocks in its writes only.
/* status session */
void status_session_serve(int fd, const status_paths& paths);

}  // namespace relay
