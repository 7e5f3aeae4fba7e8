// SPDX-License-Identifier: MIT
#include "net/stop_signals.h"

#include <csignal>
#include <initializer_list>

#include "core/accept_wake.h"

namespace relay {

namespace {

volatile sig_atomic_t stop_flag = 0;

void on_stop_signal(int) {
    stop_flag = 1;
    accept_wake();
}

}  // namespace

void stop_signals_install() {
    for (int sig : {SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) signal(sig, SIG_IGN);
    struct sigaction sa{};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a waiting poll or accept returns EINTR
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
}

bool stop_requested() { return stop_flag != 0; }

}  // namespace relay
