// SPDX-License-Identifier: MIT
// velmora-relay --dump: asks a running relay's status socket for everything
// it reports (relay, clients and the newest log lines) and writes the reply,
// JSON Lines, to standard output: a file to attach to a bug report.
#pragma once

#include <string>

namespace relay {

// 0 when the whole reply was written; after a line on standard error, 2 for
// a path too long, 4 when the socket cannot be reached (the codes of
// velmora-top), 1 when the request or the reply breaks off.
/* main thread */
int status_dump(const std::string& status_path);

}  // namespace relay
