// SPDX-License-Identifier: MIT
// How the relay process reacts to signals:
//  - SIGTERM, SIGINT and SIGHUP ask for a clean stop (the accept loop ends,
//    the socket file is removed, exit code 0). SIGHUP is what a closing
//    terminal or session sends; its default action would leave the socket behind.
//  - SIGPIPE, SIGUSR1, SIGUSR2 and SIGALRM are ignored: stray ones from other
//    processes must not kill a relay that plays audio.
#pragma once

namespace relay {

// Installs the handlers (main thread, start-up). The stop handler also wakes
// the accept loop through accept_wake, whichever thread it runs on.
/* main thread */
void stop_signals_install();

// True once a stop signal arrived; never goes back.
/* any thread */
bool stop_requested();

}  // namespace relay
