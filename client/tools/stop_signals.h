// SPDX-License-Identifier: MIT
// SIGINT and SIGTERM, counted: the tools end their work once the count is
// above zero (velmora-play stops at once when asked twice).
#pragma once

#include <csignal>

namespace velmora_tools {

// How many stop signals came since count_stop_signals.
extern volatile sig_atomic_t g_stop_signals;

// Installs the counting handler, without SA_RESTART: a blocking call (a read
// of standard input, a wait for a reply, a sleep) returns with EINTR and the
// tool's loop sees the count.
void count_stop_signals();

} // namespace velmora_tools
