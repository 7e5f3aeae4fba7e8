// SPDX-License-Identifier: MIT
// Checks a handle given to an AAudioStream_* call. A closed stream's record
// is a tombstone: the call is counted as misuse and named on stderr, and the
// caller returns AAUDIO_ERROR_INVALID_HANDLE or a neutral value.
#pragma once

#include "stream.h"

namespace aaudio_host::detail {

struct Checked {
    Stream* stream = nullptr;            // null when the call must not go on
    aaudio_result_t error = AAUDIO_OK;   // AAUDIO_ERROR_NULL or AAUDIO_ERROR_INVALID_HANDLE
};

Checked check_stream(AAudioStream* handle, const char* function);

}  // namespace aaudio_host::detail
