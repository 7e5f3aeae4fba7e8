// SPDX-License-Identifier: MIT
#include "engine_control.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "process.h"  // connect_unix, send_all

namespace test_support {

namespace {

// Talks to the engine over one Unix stream socket in a simple line protocol. connect() obtains the
// descriptor, request() sends one line and gathers reply lines until one begins with "ok" or
// "error", and ask() keeps just the last of them. Bytes read but not yet cut into lines stay in
// pending_ between calls.
bool is_final(const std::string& line) { return line.rfind("ok", 0) == 0 || line.rfind("error", 0) == 0; }

}  // namespace

EngineControl::~EngineControl() {
    if (fd_ >= 0) close(fd_);
}

bool EngineControl::connect(const std::string& socket_path, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        fd_ = connect_unix(socket_path);
        if (fd_ >= 0) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> EngineControl::request(const std::string& line, std::chrono::milliseconds timeout) {
    std::vector<std::string> reply;
    const std::string msg = line + "\n";
    if (fd_ < 0 || !send_all(fd_, msg.data(), msg.size())) return reply;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        size_t nl;
        // Lines already buffered are used up before the socket is polled, since one recv can bring
        // several. With "a\nok 1\nrest" pending, the reply is "a" and "ok 1", and "rest" stays in
        // pending_.
        while ((nl = pending_.find('\n')) != std::string::npos) {
            reply.push_back(pending_.substr(0, nl));
            pending_.erase(0, nl + 1);
            if (is_final(reply.back())) return reply;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return reply;
        pollfd p{fd_, POLLIN, 0};
        // The wait shrinks with each pass, so the time-out covers the whole reply and not each
        // chunk.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return reply;
        char buf[4096];
        const ssize_t r = recv(fd_, buf, sizeof buf, 0);
        if (r <= 0) return reply;
        pending_.append(buf, static_cast<size_t>(r));
    }
}

std::string EngineControl::ask(const std::string& line) {
    const std::vector<std::string> reply = request(line);
    return reply.empty() ? std::string() : reply.back();
}

std::vector<std::string> engine_control(const std::string& socket_path, const std::string& request) {
    EngineControl c;
    if (!c.connect(socket_path, std::chrono::milliseconds(0))) return {};
    return c.request(request);
}

}  // namespace test_support
