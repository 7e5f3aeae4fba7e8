// SPDX-License-Identifier: MIT
// One thread per connection: the handshake, the control loop, the teardown.
#pragma once

#include "core/protocol.h"
#include "clients/relay_client.h"

namespace relay {

// Thread body (detached); takes the record, which is on client_list.
/* client worker */
void* client_worker(void* client);

// The same, on the calling thread (tests drive it over a socketpair).
/* client worker */
void client_serve(relay_client* c);

// Stores the client's settings as the hello asks for them.
/* client worker */
void derive_settings(relay_client* c, const hello_msg& h);

// Releases everything the record holds and frees it. The record must already
// be on client_list or off it; it is unlinked first.
/* client worker */
void client_teardown(relay_client* c);

}  // namespace relay
