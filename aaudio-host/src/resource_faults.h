// SPDX-License-Identifier: MIT
// Allocation and thread-creation failures a test asks for (fail_allocations
// and fail_threads in <aaudio_host/control.h>, or the control socket's
// fail-alloc and fail-thread), so that running out of memory or threads can
// be tried without exhausting the machine. The engine checks at every place
// that allocates a stream's resources or starts one of its threads; a failure
// that is due throws what the real shortage throws (std::bad_alloc, a
// std::system_error with EAGAIN), so the handling under test is the one that
// answers the real thing. Nothing is armed unless a test arms it.
#pragma once

namespace aaudio_host::detail {

enum class Fault { allocation, thread };

// The next `after` checks of this kind pass, the `count` after them fail.
void arm_faults(Fault kind, int after, int count);
void clear_faults();

// Throws std::bad_alloc (allocation) or std::system_error(EAGAIN) (thread)
// when an injected failure of this kind is due.
void fault_point(Fault kind);

}  // namespace aaudio_host::detail
