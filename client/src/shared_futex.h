// SPDX-License-Identifier: MIT
// Sleeping on a ring's wake_seq. The word lies in memory shared with the
// relay's process, so the futex is the shared kind (no FUTEX_PRIVATE_FLAG):
// a private wait would hash on this process's address space and never see
// the relay's wake.
#pragma once

#include <cstdint>

namespace velmora {

// Sleeps while *word still holds `expected`, for at most timeout_ns
// (< 0 = no limit). Returns 0 when woken, or the errno of the wait
// (EAGAIN: the word had already changed; ETIMEDOUT; EINTR).
int futex_wait_shared(uint32_t *word, uint32_t expected, int64_t timeout_ns);

// Wakes every sleeper on *word, in any process that maps it.
void futex_wake_shared(uint32_t *word);

// CLOCK_MONOTONIC, nanoseconds.
int64_t monotonic_ns();

} // namespace velmora
