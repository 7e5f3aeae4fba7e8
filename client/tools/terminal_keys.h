// SPDX-License-Identifier: MIT
// velmora-top's keys on a terminal: standard input switched to reading key
// by key without echo while the table is shown, and back as it was when the
// tool ends, by return, exit() or a stop signal (SIGINT, SIGTERM, SIGHUP,
// SIGQUIT). Ctrl-C still sends SIGINT.
#pragma once

#include <csignal>
#include <cstdint>
#include <ctime>

namespace velmora::top {

class TerminalKeys {
public:
    // Switches standard input when it is a terminal; otherwise does nothing.
    TerminalKeys();
    ~TerminalKeys(); // restores the terminal
    TerminalKeys(const TerminalKeys &) = delete;
    TerminalKeys &operator=(const TerminalKeys &) = delete;

    bool active() const { return active_; }
    // Waits until `due` (CLOCK_MONOTONIC) or a stop signal; true when the
    // quit key (q) came first.
    bool wait_for_quit(const timespec &due, const volatile sig_atomic_t *stop);

private:
    bool active_ = false;
};

} // namespace velmora::top
