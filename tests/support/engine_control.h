// SPDX-License-Identifier: MIT
// Talking to the host AAudio engine's control socket (AAUDIO_HOST_CONTROL):
// one request line, answered by lines up to and including a final "ok ..." or
// "error ...".
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace test_support {

// One connection to the control socket, kept open across requests (the
// engine serves several such connections at once).
class EngineControl {
public:
    EngineControl() = default;
    ~EngineControl();
    EngineControl(const EngineControl&) = delete;
    EngineControl& operator=(const EngineControl&) = delete;

    // Connects, trying again until the socket exists (the engine makes it on
    // the program's first AAudio call) or `timeout` has passed; a time-out of
    // zero tries once.
    bool connect(const std::string& socket_path, std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // Sends one request; every reply line up to and including the final one,
    // or what came before the connection broke or `timeout` passed.
    std::vector<std::string> request(const std::string& line,
                                     std::chrono::milliseconds timeout = std::chrono::seconds(20));
    // The final line of the reply; empty when there was none.
    std::string ask(const std::string& line);

private:
    int fd_ = -1;
    std::string pending_;  // bytes received past the last whole line
};

// One request on a connection of its own; every reply line up to and
// including the final "ok ..." or "error ...".
std::vector<std::string> engine_control(const std::string& socket_path, const std::string& request);

}  // namespace test_support
