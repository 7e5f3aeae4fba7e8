// SPDX-License-Identifier: MIT
// The socket half of a connect: the path, the hello, and the ack with its
// descriptors.
#pragma once

#include <cstddef>
#include <cstdint>

#include "connect_report.h"
#include "wire_format.h"

namespace velmora {

inline constexpr std::size_t kSocketPathMax = 512;
// The relay attaches at most two descriptors; room for more lets us see (and
// close) a sender that attaches extras instead of having the kernel drop them.
inline constexpr int kMaxAckFds = 8;

// The given path, or $XDG_RUNTIME_DIR/velmora-relay when none is given.
int resolve_socket_path(const char *given, char (&path)[kSocketPathMax], ConnectReport &report);

// Fills the hello from the options: magic, version, fields, and the two
// strings zero-terminated within their arrays.
int build_hello(const velmora_client_options &opts, wire::HelloMsg *hello, ConnectReport &report);

// The failure of a connect to `path` with errno e, as the connect reports it
// (a path where nothing can listen is named as such).
int connect_failed(const char *path, int e, ConnectReport &report);

// A connected stream socket (close-on-exec) in *sock.
int open_connection(const char *path, int *sock, ConnectReport &report);

// Sends all bytes with MSG_NOSIGNAL. Returns 0 or an errno.
int send_all(int sock, const void *data, std::size_t size);

struct AckReceipt {
    wire::AckMsg ack{};
    int fds[kMaxAckFds] = {};
    int fd_count = 0;
    bool control_truncated = false; // the kernel cut the ancillary data
};

// Reads exactly one ack (40 bytes, however it arrives) and every descriptor
// that came with it (close-on-exec). timeout_ms < 0 = no limit.
int receive_ack(int sock, int32_t timeout_ms, AckReceipt *receipt, ConnectReport &report);

void close_receipt_fds(AckReceipt *receipt);

} // namespace velmora
