// SPDX-License-Identifier: MIT
// The accept loop (main thread): waits for connections on the listening
// socket, admits them within the client limit (client_admission.h) and starts
// one client thread per connection, until a stop signal.
//
// Accept failures that clear by themselves do not end it: EMFILE, ENFILE,
// ENOMEM and ENOBUFS (descriptors or memory short: the oldest connection
// without a hello is let go, then the loop waits up to 100 ms or until a
// connection closes), ECONNABORTED and EPROTO (one connection went wrong: the
// next is tried at once). Each run of them is logged once, and its count at
// the first accept after two seconds without a failure. Any other failure
// ends the loop.
#pragma once

namespace relay {

/* accept loop */
void accept_loop(int max_clients);

}  // namespace relay
