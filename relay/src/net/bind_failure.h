// SPDX-License-Identifier: MIT
// Why a Unix socket could not be bound at a path, and what to do about it:
// one text for the relay's socket and its status socket.
#pragma once

#include <string>

namespace relay {

// "bind PATH: <strerror>: <what is wrong>: <what to do>", e.g. "bind
// /tmp/x: Address already in use: /tmp/x is a regular file, not a socket:
// choose another --socket or remove it". `option` names the option that
// chose the path ("--socket", "--status").
std::string bind_failure_text(const std::string& path, int err, const char* option);

}  // namespace relay
