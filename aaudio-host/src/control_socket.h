// SPDX-License-Identifier: MIT
// AAUDIO_HOST_CONTROL: a Unix stream socket through which a test drives and
// inspects a running process (line protocol, see control_commands.cpp).
#pragma once

#include <string>

namespace aaudio_host::detail {

// Starts listening when AAUDIO_HOST_CONTROL is set (once per process). When
// memory or a thread runs out it says so on stderr and makes no socket.
void start_control_socket_from_env() noexcept;

// Runs one request line and returns the reply: zero or more stream lines,
// then one line starting "ok" or "error", each ending in '\n'.
std::string run_control_command(const std::string& line);

}  // namespace aaudio_host::detail
