// SPDX-License-Identifier: MIT
// A connection to the relay's status socket: one-line requests, replies in
// JSON Lines closed by an {"end":true} line.
#pragma once

#include <string>
#include <vector>

namespace velmora::top {

class StatusConnection {
public:
    StatusConnection() = default;
    ~StatusConnection();
    StatusConnection(const StatusConnection &) = delete;
    StatusConnection &operator=(const StatusConnection &) = delete;

    // False with *error set when the socket cannot be reached.
    bool open(const std::string &path, std::string *error);
    bool send_request(const std::string &request); // the line end is added

    // The next line without its '\n'; false when the connection ended (or a
    // signal interrupted the wait and *interrupted is set).
    bool read_line(std::string *line, const volatile int *interrupted = nullptr);

    // Lines of one reply up to its end line (not included); false when the
    // connection ended first.
    bool read_reply(std::vector<std::string> *lines, const volatile int *interrupted = nullptr);

private:
    int fd_ = -1;
    std::string pending_;
};

// Whether a reply line is the end line.
bool is_end_line(const std::string &line);

} // namespace velmora::top
