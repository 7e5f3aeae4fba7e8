// SPDX-License-Identifier: MIT
// The thread that serves one connection, with a stack of its own size.
//
// A client thread runs the handshake (hello, settings file, ring, output
// stream and microphone opens), the control loop and the teardown; none of it
// keeps large buffers on the stack. The default stack (8 MB of address space
// on glibc, 1 MB on bionic) would let idle connections reserve gigabytes, so
// client threads get CLIENT_STACK_BYTES. On glibc that holds the thread
// record and static TLS as well. tests/relay/client_stack_test.cpp measures
// the deepest use over a whole client life (about 14 KB of frames on the
// host) and holds this at no less than the thread record and TLS plus four
// times the frames. The margin is for code the host build does not run: on a
// device, opening an AAudio stream makes binder calls on the calling thread.
// The sanitizer builds get more: TSan keeps about 800 KB of per-thread state
// in static TLS, and a sanitizer report is written on the reporting thread's stack.
#pragma once

#include <cstddef>

#include "clients/relay_client.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELMORA_SANITIZED_STACKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VELMORA_SANITIZED_STACKS 1
#endif
#endif

namespace relay {

#ifdef VELMORA_SANITIZED_STACKS
inline constexpr size_t CLIENT_STACK_BYTES = 2 * 1024 * 1024;
#else
inline constexpr size_t CLIENT_STACK_BYTES = 256 * 1024;
#endif

// Starts a detached client_worker on `c`. 0 or the pthread_create error.
/* accept loop */
int client_thread_start(relay_client* c);

}  // namespace relay
