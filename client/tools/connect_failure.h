// SPDX-License-Identifier: MIT
// A failed velmora_client_connect in a tool: the library's message on
// standard error and the tool's exit code for it.
#pragma once

#include "velmora/client.h"

namespace velmora_tools {

// Prints "<tool>: <message>" and returns kExitRefused for a refusal or
// another protocol version, kExitUsage for a bad argument (a socket path too
// long, no socket path at all), kExitNoRelay otherwise.
int connect_failed(const char *tool, int rc, const velmora_connect_error &err);

} // namespace velmora_tools
