// SPDX-License-Identifier: MIT
#include "connect_failure.h"

#include <cstdio>

#include "common_options.h"

namespace velmora_tools {

int connect_failed(const char *tool, int rc, const velmora_connect_error &err) {
    std::fprintf(stderr, "%s: %s\n", tool, err.message[0] ? err.message : velmora_strerror(rc));
    if (rc == VELMORA_ERROR_REFUSED || rc == VELMORA_ERROR_VERSION_MISMATCH) return kExitRefused;
    // What the command line got wrong: no relay would help.
    if (rc == VELMORA_ERROR_INVALID_ARGUMENT || rc == VELMORA_ERROR_PATH_TOO_LONG || rc == VELMORA_ERROR_NO_SOCKET_PATH)
        return kExitUsage;
    return kExitNoRelay;
}

} // namespace velmora_tools
