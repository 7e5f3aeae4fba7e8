// SPDX-License-Identifier: MIT
// The engine's error thread: the one thread on which error callbacks run,
// never a data callback thread. Shared by both engines.
#pragma once

#include "stream.h"

namespace aaudio_host::detail {

// Runs the stream's error callback with `code` on the error thread and waits
// until it returned. False when the stream has no error callback or was
// closed before the callback could run.
bool deliver_error(Stream* s, aaudio_result_t code);

// For close: drops errors still queued for the stream and waits until its
// error callback is not running. Does not wait when called from that callback.
void forget_errors_of(Stream* s);

}  // namespace aaudio_host::detail
