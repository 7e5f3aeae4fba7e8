// SPDX-License-Identifier: MIT
// The status socket's replies as JSON Lines: one object per line, each line
// ending in '\n'. Text from clients (hello names) that is not valid UTF-8 is
// written with U+FFFD in place of the bad bytes.
#pragma once

#include <string>
#include <vector>

#include "log/log_ring.h"
#include "status/status_snapshot.h"

namespace relay {

// With a `tag`, the object is wrapped as {"<tag>":{...}}, so that one stream
// can carry all three kinds (the dump).
/* status session */
std::string client_json(const client_snapshot& c, const char* tag = nullptr);
/* status session */
std::string relay_json(const relay_snapshot& r, const char* tag = nullptr);
/* status session */
std::string log_line_json(const log_ring_line& line, int64_t relay_started_ns, const char* tag = nullptr);
// {"error":"<why>"}
/* any thread */
std::string error_json(const std::string& why);
// Closes every reply: {"end":true}
/* any thread */
std::string end_json();

}  // namespace relay
