// SPDX-License-Identifier: MIT
// Tells the relay's status socket from its client socket. A client pointed at
// the status socket (velmora-top's, PATH.status) sees it close the connection
// unanswered, as a relay would that refused; asked the way velmora-top asks,
// the status socket answers with JSON, which no relay's client socket does.
#pragma once

namespace velmora {

// True when a connection to `path` answers a status request ("relay") with
// a JSON line within a second. Only on the way out of a failed connect.
bool answers_as_status_socket(const char *path) noexcept;

} // namespace velmora
