// SPDX-License-Identifier: MIT
// velmora_client_find_relay: where nothing can listen it fails as the
// connect would, with the connect's code and words; where a socket is, it
// says so without connecting to it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "fake_relay.h"
#include "velmora/client.h"

namespace {

// A listening socket at `path`, never accepted from.
int listen_at(const std::string &path) {
    // Non-blocking, so that the accept in the test returns at once when no connection is waiting.
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // std::string::copy writes no terminator; the zeroed address and the byte held back provide
    // it.
    path.copy(addr.sun_path, sizeof addr.sun_path - 1);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

int find(const std::string &path, velmora_connect_error *err) {
    velmora_client_options o;
    velmora_client_options_init(&o);
    // Only the pointer is stored, so path has to outlive the call that uses the options.
    o.socket_path = path.c_str();
    return velmora_client_find_relay(&o, err);
}

TEST(FindRelay, FailsAsTheConnectWouldWhereNothingCanListen) {
    FakeRelay scratch;  // for its private directory only
    const std::string missing = scratch.dir() + "/no-socket-here", file = scratch.dir() + "/plain-file";
    std::ofstream(file) << "not a socket\n";
    // The last path has 5 + 103 = 108 characters, which fills sun_path on Linux and leaves no room
    // for the terminating zero.
    struct Case {
        std::string path;
        int code;
        const char *words;
    } cases[] = {
        {missing, VELMORA_ERROR_NOT_RUNNING, "relay not running: nothing listens at"},
        {file, VELMORA_ERROR_NOT_RUNNING, "not a socket"},
        {"/tmp/" + std::string(103, 'x'), VELMORA_ERROR_PATH_TOO_LONG, "too long"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        velmora_connect_error found{}, connected{};
        EXPECT_EQ(find(c.path, &found), c.code);
        EXPECT_NE(std::string(found.message).find(c.words), std::string::npos) << found.message;
        velmora_client_options o;
        velmora_client_options_init(&o);
        o.socket_path = c.path.c_str();
        velmora_client *client = nullptr;
        EXPECT_EQ(velmora_client_connect(&o, &client, &connected), c.code);
        // Both calls must give the same text, not just the same code, so a caller can report
        // either failure in the same words.
        EXPECT_STREQ(found.message, connected.message);
    }
    EXPECT_EQ(velmora_client_find_relay(nullptr, nullptr), VELMORA_ERROR_INVALID_ARGUMENT);
}

TEST(FindRelay, ASocketIsFoundWithoutAConnection) {
    FakeRelay scratch;
    const std::string path = scratch.dir() + "/listening";
    int fd = listen_at(path);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    velmora_connect_error err{};
    EXPECT_EQ(find(path, &err), VELMORA_OK) << err.message;
    // Nothing knocked: the listening socket has no connection waiting.
    EXPECT_LT(accept(fd, nullptr, nullptr), 0);
    // errno has to be read right after the accept. EAGAIN tells an empty queue from an accept that
    // failed for another reason.
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
}

TEST(FindRelay, TheDefaultPathNeedsXdgRuntimeDir) {
    const char *v = std::getenv("XDG_RUNTIME_DIR");
    // Copied because the pointer from getenv need not stay valid once the variable is removed.
    const std::string saved = v ? v : "";
    unsetenv("XDG_RUNTIME_DIR");
    // socket_path is left as initialised, which makes the lookup fall back to the default path.
    velmora_client_options o;
    velmora_client_options_init(&o);
    velmora_connect_error err{};
    EXPECT_EQ(velmora_client_find_relay(&o, &err), VELMORA_ERROR_NO_SOCKET_PATH);
    // Later tests in this process see the same environment again; a variable that was not set
    // before stays unset.
    if (v) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

}  // namespace
