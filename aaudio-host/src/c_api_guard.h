// SPDX-License-Identifier: MIT
// The C API's edge: no C++ exception leaves an AAudio_* call. Every entry
// point is a function-try-block whose handler returns what fits the
// exception; the work behind it leaves no half-made stream, so a caller that
// gets the error can carry on (close what it has, try again later).
#pragma once

#include <aaudio/AAudio.h>

namespace aaudio_host::detail {

// Inside a catch handler of the entry point `function`: the AAudio error for
// the exception being handled (std::bad_alloc: AAUDIO_ERROR_NO_MEMORY; a
// std::system_error with EAGAIN, as from a thread that cannot be made:
// AAUDIO_ERROR_UNAVAILABLE; anything else: AAUDIO_ERROR_INTERNAL), after one
// line on standard error that names the function.
aaudio_result_t result_of_exception(const char* function) noexcept;

}  // namespace aaudio_host::detail
