// SPDX-License-Identifier: MIT
#include "terminal_keys.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "stop_signals.h"

namespace velmora::top {

namespace {

// The settings to go back to; read by the exit handler too.
termios g_saved;
volatile sig_atomic_t g_switched = 0;

void restore_terminal() {
    if (g_switched) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
        g_switched = 0;
    }
}

// SIGHUP and SIGQUIT end the tool like SIGINT and SIGTERM (counted), so the
// terminal is restored on the way out.
void count_hangup_and_quit() {
    struct sigaction sa {};
    sigaction(SIGINT, nullptr, &sa); // the counting handler count_stop_signals installed
    sigaction(SIGHUP, &sa, nullptr);
    sigaction(SIGQUIT, &sa, nullptr);
}

int64_t ms_until(const timespec &due) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t{due.tv_sec} - now.tv_sec) * 1000 + (due.tv_nsec - now.tv_nsec) / 1000000;
}

} // namespace

TerminalKeys::TerminalKeys() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &g_saved) != 0) return;
    termios raw = g_saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) != 0) return;
    g_switched = 1;
    active_ = true;
    static bool handler_installed = false;
    if (!handler_installed) {
        std::atexit(restore_terminal);
        handler_installed = true;
    }
    count_hangup_and_quit();
}

TerminalKeys::~TerminalKeys() {
    if (active_) restore_terminal();
}

bool TerminalKeys::wait_for_quit(const timespec &due, const volatile sig_atomic_t *stop) {
    for (;;) {
        if (*stop) return false;
        const int64_t left = ms_until(due);
        if (left <= 0) return false;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        char keys[64];
        const ssize_t got = read(STDIN_FILENO, keys, sizeof keys);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Standard input closed: no more keys, only the clock.
            while (!*stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
            }
            return false;
        }
        for (ssize_t i = 0; i < got; ++i)
            if (keys[i] == 'q' || keys[i] == 'Q') return true;
    }
}

} // namespace velmora::top
