// SPDX-License-Identifier: MIT
// Process entry of velmora-relay: command line, listening socket, accept loop.
#pragma once

namespace relay {

// Runs the relay; returns the process exit code (2 usage or path error, 1
// socket error or another relay already running at the path, 0 after the
// accept loop ended).
/* main thread */
int relay_main(int argc, char** argv);

}  // namespace relay
