// SPDX-License-Identifier: MIT
// The relay's status socket from a test: one-line requests, JSON Lines
// replies up to their {"end":true} line, parsed with nlohmann/json.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "process.h"

namespace relay_process {

using nlohmann::json;

class StatusReader {
public:
    StatusReader() = default;
    ~StatusReader() { close(); }
    StatusReader(const StatusReader&) = delete;
    StatusReader& operator=(const StatusReader&) = delete;

    bool connect(const std::string& path) {
        close();
        fd_ = test_support::connect_unix(path);
        return fd_ >= 0;
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        pending_.clear();
    }
    int fd() const { return fd_; }

    bool send_line(const std::string& request) {
        const std::string line = request + "\n";
        return test_support::send_all(fd_, line.data(), line.size());
    }

    // The objects of the next reply (the end line not included); nullopt when
    // the connection ended, a line is not JSON, or nothing came in time.
    std::optional<std::vector<json>> next_reply(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        std::vector<json> objects;
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            for (size_t nl; (nl = pending_.find('\n')) != std::string::npos;) {
                json j = json::parse(pending_.substr(0, nl), nullptr, false);
                pending_.erase(0, nl + 1);
                if (j.is_discarded()) return std::nullopt;
                if (j.is_object() && j.size() == 1 && j.contains("end")) return objects;
                objects.push_back(std::move(j));
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[8192];
            const ssize_t r = recv(fd_, buf, sizeof buf, 0);
            if (r <= 0) return std::nullopt;
            pending_.append(buf, static_cast<size_t>(r));
        }
    }

    std::optional<std::vector<json>> request(const std::string& line) {
        if (!send_line(line)) return std::nullopt;
        return next_reply();
    }

private:
    int fd_ = -1;
    std::string pending_;
};

// One request on a connection of its own.
inline std::optional<std::vector<json>> status_request(const std::string& path, const std::string& line) {
    StatusReader r;
    if (!r.connect(path)) return std::nullopt;
    return r.request(line);
}

// The serving clients of a clients reply.
inline std::vector<json> serving(const std::vector<json>& reply) {
    std::vector<json> out;
    for (const json& c : reply)
        if (c.value("state", "") == "serving") out.push_back(c);
    return out;
}

}  // namespace relay_process
