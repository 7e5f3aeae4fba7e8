// SPDX-License-Identifier: MIT
// velmora_client_connect and velmora_client_close.
#include <cerrno>
#include <cstring>
#include <new>
#include <unistd.h>

#include "client_handle.h"
#include "connect_report.h"
#include "handshake.h"
#include "ring_mapping.h"
#include "status_socket_probe.h"

using namespace velmora;

namespace {

// Opens and ends a connection to the relay. Connecting resolves the path and builds the hello
// before anything is allocated, so bad options fail without reaching the relay. Then a handle is
// filled in order: socket, hello, ack, mapped rings. One result code runs through these steps and
// skips the rest once it is nonzero; a failure hands the half-filled handle to the same close a
// caller uses. The caller gets the handle only after the last step succeeded.
constexpr int32_t kDefaultAckTimeoutMs = 10000;

// A mismatch reply is told from an ordinary refusal by its status together with zeros in the other
// fields tested here: the same status with a nonzero sample_rate counts as a refusal.
bool is_mismatch_reply(const wire::AckMsg &a) {
    return a.status == wire::kStatusVersionMismatch && a.sample_rate == 0 && a.frames_per_burst == 0 &&
           a.buffer_frames == 0 && a.out_capacity == 0 && a.in_capacity == 0 && a.in_rate == 0 &&
           a.mic_status == 0 && a.reserved == 0;
}

// Checks the ack and maps what it announced. Takes ownership of the
// descriptors in receipt: they are closed whatever happens (the mappings
// keep the memory files alive).
int accept_ack(AckReceipt &receipt, velmora_client *c, ConnectReport &report) {
    const wire::AckMsg &a = receipt.ack;
    int rc = VELMORA_OK;
    // The magic is tested first, since no other field can be relied on until it matches. Both
    // status tests precede the descriptor tests, so a refusal that brings no descriptors is still
    // reported as a refusal.
    if (a.magic != wire::kAckMagic) {
        rc = report.fail(VELMORA_ERROR_PROTOCOL, 0, "bad ack magic 0x%08x (expected 0x%08x)", a.magic,
                         wire::kAckMagic);
    } else if (is_mismatch_reply(a)) {
        report.set_ack_status(a.status);
        rc = report.fail(VELMORA_ERROR_VERSION_MISMATCH, 0,
                         "the relay refused protocol version of this client (mismatch reply, status %d)", a.status);
    } else if (a.status != 0) {
        report.set_ack_status(a.status);
        rc = report.fail(VELMORA_ERROR_REFUSED, 0, "the relay refused the hello: %s",
                         velmora_ack_status_text(a.status));
    } else if (receipt.control_truncated) {
        rc = report.fail(VELMORA_ERROR_PROTOCOL, 0, "the ack's descriptors were cut off");
    } else {
        // The exact count is what makes reading fds[0], and fds[1] when in_capacity is nonzero,
        // valid below.
        const int wanted = a.in_capacity ? 2 : 1;
        if (receipt.fd_count != wanted)
            rc = report.fail(VELMORA_ERROR_PROTOCOL, 0, "the ack came with %d descriptors, %d expected",
                             receipt.fd_count, wanted);
    }
    if (rc == VELMORA_OK)
        rc = map_ring(receipt.fds[0], {"out ring", a.out_capacity, VELMORA_SAMPLE_RATE}, &c->out, report);
    if (rc == VELMORA_OK && a.in_capacity) {
        if (a.in_rate <= 0)
            rc = report.fail(VELMORA_ERROR_PROTOCOL, 0, "the ack announced an in ring at %d Hz", a.in_rate);
        else
            rc = map_ring(receipt.fds[1], {"in ring", a.in_capacity, 0}, &c->in, report);
    }
    close_receipt_fds(&receipt);
    // If the in ring fails after the out ring was mapped, both are undone here. The connect then
    // calls velmora_client_close, which unmaps them again, so unmap_ring must accept a ring that
    // is not mapped.
    if (rc != VELMORA_OK) {
        unmap_ring(&c->in);
        unmap_ring(&c->out);
    }
    return rc;
}

} // namespace

extern "C" void velmora_client_options_init(velmora_client_options *opts) {
    if (opts) std::memset(opts, 0, sizeof *opts);
}

extern "C" void velmora_client_options_recommended(velmora_client_options *opts) {
    if (!opts) return;
    velmora_client_options_init(opts);
    opts->perf = 1;
    opts->ms = 8; // the relay makes it a whole number of bursts: two 4 ms bursts
    opts->flags = VELMORA_FLAG_ADAPTIVE | VELMORA_FLAG_DECAY;
    opts->fill_goal = VELMORA_FILL_GOAL_LOW;
}

extern "C" int velmora_client_connect(const velmora_client_options *opts, velmora_client **out,
                                      velmora_connect_error *err) {
    ConnectReport report(err);
    // Cleared ahead of the checks, so that each early return leaves null and not whatever the
    // caller had there.
    if (out) *out = nullptr;
    if (!opts || !out) return report.fail(VELMORA_ERROR_INVALID_ARGUMENT, 0, "no options or no place for the handle");

    char path[kSocketPathMax];
    int rc = resolve_socket_path(opts->socket_path, path, report);
    if (rc) return rc;
    wire::HelloMsg hello;
    rc = build_hello(*opts, &hello, report);
    if (rc) return rc;

    // An exception must not leave a C function, so a failed allocation has to come back as null.
    auto *c = new (std::nothrow) velmora_client;
    if (!c) return report.fail(VELMORA_ERROR_NO_MEMORY, 0, "out of memory");
    c->fill_floor_frames = opts->fill_floor_frames;
    c->fill_goal = opts->fill_goal;
    velmora::GoalDecay decay;
    decay.on = (opts->flags & VELMORA_FLAG_DECAY) != 0;
    // Zero keeps the GoalDecay default. The widening comes before the multiplication because 10000
    // ms is already 10'000'000'000 ns, more than 32 bits hold.
    if (opts->decay_quiet_ms) decay.quiet_ns = int64_t{opts->decay_quiet_ms} * 1'000'000;
    if (opts->decay_window_ms) decay.window_ns = int64_t{opts->decay_window_ms} * 1'000'000;
    if (opts->backoff_max) decay.backoff_max = opts->backoff_max;
    c->low_goal.set_decay(decay);

    rc = open_connection(path, &c->sock, report);
    if (rc == VELMORA_OK) {
        if (int e = send_all(c->sock, &hello, sizeof hello))
            rc = report.fail(e == EPIPE || e == ECONNRESET ? VELMORA_ERROR_NO_REPLY : VELMORA_ERROR_IO, e,
                             "sending the hello: %s", std::strerror(e));
    }
    if (rc == VELMORA_OK) {
        AckReceipt receipt;
        int32_t timeout = opts->ack_timeout_ms == 0 ? kDefaultAckTimeoutMs : opts->ack_timeout_ms;
        rc = receive_ack(c->sock, timeout, &receipt, report);
        // The path is probed only after a missing ack, so a connect that works pays nothing for
        // this hint.
        if (rc == VELMORA_ERROR_NO_REPLY && answers_as_status_socket(path)) {
            const std::size_t len = std::strlen(path);
            // For "/run/x.status" (13 characters) the message also prints the first 13 - 7 = 6,
            // "/run/x", as the socket to use. Without the suffix the precision is 0 and nothing is
            // printed there.
            const bool suffixed = len > 7 && std::strcmp(path + len - 7, ".status") == 0;
            rc = report.fail(VELMORA_ERROR_NO_REPLY, 0,
                             "%s is the relay's status socket (for velmora-top), not the socket clients connect "
                             "to: give the relay's socket%s%.*s%s",
                             path, suffixed ? " (" : " (velmora-relay --socket)", suffixed ? static_cast<int>(len - 7) : 0,
                             path, suffixed ? ")" : "");
        }
        if (rc == VELMORA_OK)
            rc = accept_ack(receipt, c, report); // closes the descriptors
        else
            close_receipt_fds(&receipt);
        c->ack = receipt.ack;
    }
    if (rc != VELMORA_OK) {
        velmora_client_close(c);
        return rc;
    }
    *out = c;
    return VELMORA_OK;
}

// Nothing is locked or woken here: a thread still inside another call would go on using unmapped
// rings and a freed handle, so those calls must have returned first.
extern "C" void velmora_client_close(velmora_client *c) {
    if (!c) return;
    unmap_ring(&c->in);
    unmap_ring(&c->out);
    // sock starts at -1, so a handle whose socket was never opened skips this.
    if (c->sock >= 0) close(c->sock);
    delete c;
}
