// SPDX-License-Identifier: MIT
#include "handle_check.h"

#include "registry.h"

#include <cstdio>

namespace aaudio_host::detail {

Checked check_stream(AAudioStream* handle, const char* function) {
    Checked c;
    if (!handle) {
        c.error = AAUDIO_ERROR_NULL;
        return c;
    }
    Stream* s = handle;
    // Tested before any other field is read, since state and id mean something only in a real
    // stream record.
    if (s->magic != kStreamMagic) {
        std::fprintf(stderr, "aaudio-host: %s called with a handle that is not a stream\n", function);
        c.error = AAUDIO_ERROR_INVALID_HANDLE;
        return c;
    }
    // Only this case adds to the misuse count; null and foreign handles do not. A stream that is
    // still closing passes, because just the final state is refused.
    if (s->state.load() == AAUDIO_STREAM_STATE_CLOSED) {
        Registry::get().misuse.fetch_add(1);
        std::fprintf(stderr, "aaudio-host: %s called on closed stream %d\n", function, s->id);
        c.error = AAUDIO_ERROR_INVALID_HANDLE;
        return c;
    }
    c.stream = s;
    return c;
}

}  // namespace aaudio_host::detail
