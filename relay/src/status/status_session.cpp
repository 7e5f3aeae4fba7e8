// SPDX-License-Identifier: MIT
#include "status/status_session.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/clock.h"
#include "log/log_ring.h"
#include "core/relay_stats.h"
#include "status/status_json.h"
#include "status/status_snapshot.h"
#include "core/time_units.h"

namespace relay {

namespace {

constexpr size_t REQUEST_MAX_BYTES = 256;
constexpr int IDLE_TIMEOUT_MS = 60000;  // a connection that asks nothing for this long is closed
constexpr int WATCH_MAX_MS = 3600000;

bool send_all(int fd, const std::string& text) {
    relay_stats.status_writing.fetch_add(1, std::memory_order_relaxed);
    size_t sent = 0;
    bool ok = true;
    while (ok && sent < text.size()) {
        const ssize_t r = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<size_t>(r);
        } else if (r < 0 && errno != EINTR) {
            ok = false;  // gone, or not read for the send time-out
        }
    }
    relay_stats.status_writing.fetch_sub(1, std::memory_order_relaxed);
    return ok;
}

std::string clients_reply(const char* tag = nullptr) {
    std::string out;
    for (const client_snapshot& c : snapshot_clients()) out += client_json(c, tag);
    return out;
}

std::string relay_reply(const status_paths& paths, const char* tag = nullptr) {
    return relay_json(snapshot_relay(paths.socket, paths.status), tag);
}

std::string log_reply(const char* tag = nullptr) {
    const int64_t started = relay_stats.started_ns.load(std::memory_order_relaxed);
    std::string out;
    for (const log_ring_line& line : log_ring_recent(LOG_RING_DUMP_LINES)) out += log_line_json(line, started, tag);
    return out;
}

// Lines arrive whole or in pieces; a peer may also end the last one with EOF.
class request_reader {
public:
    explicit request_reader(int fd) : fd_(fd) {}

    // The next request without its line end; false once the peer closed or
    // went quiet, or sent a line longer than any request.
    bool next(std::string* request) {
        for (;;) {
            const size_t nl = pending_.find('\n');
            if (nl != std::string::npos) {
                *request = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                if (!request->empty() && request->back() == '\r') request->pop_back();
                return true;
            }
            if (pending_.size() > REQUEST_MAX_BYTES) return false;
            if (eof_) {
                if (pending_.empty()) return false;
                request->swap(pending_);
                pending_.clear();
                return true;
            }
            pollfd p{fd_, POLLIN, 0};
            const int ready = poll(&p, 1, IDLE_TIMEOUT_MS);
            if (ready == 0) return false;
            if (ready < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            char buf[REQUEST_MAX_BYTES];
            const ssize_t r = recv(fd_, buf, sizeof buf, 0);
            if (r > 0) {
                pending_.append(buf, static_cast<size_t>(r));
            } else if (r == 0) {
                eof_ = true;
            } else if (errno != EINTR) {
                return false;
            }
        }
    }

    // Whether the peer already shut its sending side.
    bool at_eof() const { return eof_; }
    void set_eof() { eof_ = true; }

private:
    int fd_;
    std::string pending_;
    bool eof_ = false;
};

// The whole text as a decimal number in [lo, hi].
bool parse_int(const char* text, int lo, int hi, int* out) {
    errno = 0;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    *out = static_cast<int>(v);
    return true;
}

// The clients reply every `interval_ms` until the peer closes. Input from the
// peer is read and dropped; its EOF (a half close, as `socat` does after its
// input) does not end the watch, its close does.
void watch(int fd, int interval_ms, request_reader* reader) {
    bool reading = !reader->at_eof();
    for (;;) {
        if (!send_all(fd, clients_reply() + end_json())) return;
        const int64_t due = monotonic_ns() + int64_t{interval_ms} * NS_PER_MS;
        for (;;) {
            const int64_t left_ns = due - monotonic_ns();
            if (left_ns <= 0) break;
            pollfd p{fd, static_cast<short>(reading ? POLLIN : 0), 0};
            const int ready = poll(&p, 1, static_cast<int>((left_ns + NS_PER_MS - 1) / NS_PER_MS));
            if (ready < 0 && errno != EINTR) return;
            if (ready <= 0) continue;
            if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) return;
            if (p.revents & POLLIN) {
                char buf[REQUEST_MAX_BYTES];
                const ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r == 0) {
                    reading = false;
                    reader->set_eof();
                } else if (r < 0 && errno != EINTR && errno != EAGAIN) {
                    return;
                }
            }
        }
    }
}

}  // namespace

void status_session_serve(int fd, const status_paths& paths) {
    request_reader reader(fd);
    std::string request;
    while (reader.next(&request)) {
        std::string reply;
        if (request == "clients") {
            reply = clients_reply();
        } else if (request == "relay") {
            reply = relay_reply(paths);
        } else if (request == "log") {
            reply = log_reply();
        } else if (request == "dump") {
            reply = relay_reply(paths, "relay") + clients_reply("client") + log_reply("log");
        } else if (request.rfind("watch", 0) == 0) {
            int interval = 0;
            const bool spaced = request.size() > 6 && request[5] == ' ';
            if (spaced && parse_int(request.c_str() + 6, STATUS_WATCH_MIN_MS, WATCH_MAX_MS, &interval)) {
                watch(fd, interval, &reader);
                break;
            }
            reply = error_json("watch needs an interval in ms from 100 to 3600000, e.g. watch 1000");
        } else {
            reply = error_json("unknown request '" + request.substr(0, 64) + "'; try clients, relay, watch <ms>, log or dump");
        }
        if (!send_all(fd, reply + end_json())) break;
    }
    close(fd);
}

}  // namespace relay
