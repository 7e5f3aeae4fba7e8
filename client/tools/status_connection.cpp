// SPDX-License-Identifier: MIT
#include "status_connection.h"

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "socket/socket_path_text.h"

namespace velmora::top {

// Sends newline-ended requests over a Unix stream socket and cuts the bytes that come back into
// lines. Bytes after a line's end wait in pending_ for the next call, since one recv may bring
// several lines or part of one. read_reply gathers lines from read_line until is_end_line
// recognises the closing one. open has to succeed before requests are sent.
StatusConnection::~StatusConnection() {
    if (fd_ >= 0) close(fd_);
}

bool StatusConnection::open(const std::string &path, std::string *error) {
    sockaddr_un addr{};
    // A path of exactly sizeof sun_path is refused too, because the last byte is kept for the
    // terminating zero that addr{} put there.
    if (path.size() >= sizeof addr.sun_path) {
        *error = "status socket path too long: " + path;
        return false;
    }
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        *error = velmora::socket_text::status_connect_failure(path, errno);
        return false;
    }
    return true;
}

bool StatusConnection::send_request(const std::string &request) {
    const std::string line = request + "\n";
    size_t sent = 0;
    while (sent < line.size()) {
        // MSG_NOSIGNAL makes a closed peer an EPIPE error instead of a SIGPIPE. A short send only
        // advances sent, and the loop sends the rest.
        const ssize_t r = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
        if (r > 0) {
            sent += static_cast<size_t>(r);
        } else if (r < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

bool StatusConnection::read_line(std::string *line, const volatile int *interrupted) {
    for (;;) {
        const size_t nl = pending_.find('\n');
        if (nl != std::string::npos) {
            line->assign(pending_, 0, nl);
            pending_.erase(0, nl + 1);
            return true;
        }
        char buf[8192];
        const ssize_t r = recv(fd_, buf, sizeof buf, 0);
        if (r > 0) {
            pending_.append(buf, static_cast<size_t>(r));
        } else if (r == 0 || errno != EINTR || (interrupted && *interrupted)) {
            return false;
        }
    }
}

bool StatusConnection::read_reply(std::vector<std::string> *lines, const volatile int *interrupted) {
    lines->clear();
    std::string line;
    while (read_line(&line, interrupted)) {
        if (is_end_line(line)) return true;
        lines->push_back(line);
    }
    return false;
}

bool is_end_line(const std::string &line) {
    // With exceptions off, text that isn't JSON gives a discarded value, which is not an object,
    // so the answer is false.
    const nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    return j.is_object() && j.size() == 1 && j.contains("end") && j["end"] == true;
}

} // namespace velmora::top
