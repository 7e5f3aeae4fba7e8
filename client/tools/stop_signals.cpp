// SPDX-License-Identifier: MIT
#include "stop_signals.h"

namespace velmora_tools {

// Counts SIGINT and SIGTERM in a shared counter that the handler raises and ordinary code polls,
// once count_stop_signals has installed the handler.
volatile sig_atomic_t g_stop_signals = 0;

namespace {

extern "C" void on_stop_signal(int) { g_stop_signals = g_stop_signals + 1; }

} // namespace

void count_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

} // namespace velmora_tools
