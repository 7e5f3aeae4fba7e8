// SPDX-License-Identifier: MIT
// velmora_client_find_relay: the part of a connect that needs no relay. A
// stat of the socket path tells "nothing can listen here" (the common case:
// no relay was started, or it ended and took its socket away) without a
// connection, which the relay would serve with a worker and a log line.
#include <sys/stat.h>

#include <cerrno>

#include "handshake.h"
#include "velmora/client.h"

using namespace velmora;

extern "C" int velmora_client_find_relay(const velmora_client_options *opts, velmora_connect_error *err) {
    ConnectReport report(err);
    if (!opts) return report.fail(VELMORA_ERROR_INVALID_ARGUMENT, 0, "no options");
    char path[kSocketPathMax];
    if (int rc = resolve_socket_path(opts->socket_path, path, report)) return rc;
    struct stat st {};
    if (stat(path, &st) != 0) return connect_failed(path, errno, report);
    // What a connect to a file that is no socket meets.
    if (!S_ISSOCK(st.st_mode)) return connect_failed(path, ECONNREFUSED, report);
    return VELMORA_OK;
}
