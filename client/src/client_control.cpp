// SPDX-License-Identifier: MIT
// Socket side of a served connection: control messages and liveness.
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

#include "client_handle.h"
#include "handshake.h"

using namespace velmora;

extern "C" int velmora_client_control(velmora_client *c, uint32_t type, uint32_t reserved) {
    if (!c) return VELMORA_ERROR_INVALID_ARGUMENT;
    wire::ControlMsg msg{type, reserved};
    int e = send_all(c->sock, &msg, sizeof msg);
    if (e == 0) return VELMORA_OK;
    return (e == EPIPE || e == ECONNRESET) ? VELMORA_ERROR_DISCONNECTED : VELMORA_ERROR_IO;
}

extern "C" int velmora_client_check(velmora_client *c) {
    if (!c) return VELMORA_ERROR_INVALID_ARGUMENT;
    if (c->out.access.closed()) return VELMORA_ERROR_CLOSED;
    // The relay never sends after the ack, so a readable socket means its end
    // closed (or it broke the protocol, which we treat alike).
    pollfd pfd{c->sock, POLLIN | POLLRDHUP, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return VELMORA_ERROR_IO;
    if (rc > 0 && (pfd.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR))) return VELMORA_ERROR_DISCONNECTED;
    return VELMORA_OK;
}

extern "C" int velmora_client_socket_fd(const velmora_client *c) {
    return c ? c->sock : VELMORA_ERROR_INVALID_ARGUMENT;
}
