// SPDX-License-Identifier: MIT
#include "net/bind_failure.h"

#include <cerrno>
#include <cstring>

#include "socket/socket_path_text.h"

namespace relay {

namespace text = velmora::socket_text;

// Turns the errno of a failed bind into one line: path and strerror text first, then, for the
// errors it knows, a cause, fixed or looked up by path, and advice naming the caller's option. err
// is a copy, so the lookups cannot change which case is chosen.
std::string bind_failure_text(const std::string& path, int err, const char* option) {
    std::string out = "bind " + path + ": " + std::strerror(err);
    const std::string other = std::string("choose another ") + option;
    switch (err) {
    case ENOENT: {
        const std::string missing = text::missing_directory(path);
        if (!missing.empty()) return out + ": directory " + missing + " does not exist: create it or " + other;
        // With no directory to name, the advice follows without a cause.
        return out + ": " + other;
    }
    case ENOTDIR: return out + ": a part of the path is not a directory: " + other;
    case EACCES:
    case EPERM: return out + ": " + text::permission_detail(path) + ": " + other + " in a directory you may write";
    case EROFS: return out + ": the file system is read-only: " + other;
    case EADDRINUSE: {
        const std::string what = text::not_a_socket(path);
        if (what.empty()) return out;  // a socket: the caller knows whether a relay answers there
        // This matches the helper's wording, so the two must change together. For /tmp/d it
        // suggests /tmp/d/velmora-relay, and unlike the line for other files it never advises
        // removal.
        if (what.ends_with("a directory, not a socket"))
            return out + ": " + what + ": give a path inside it (" + path + "/velmora-relay) or " + other;
        return out + ": " + what + ": " + other + " or remove it";
    }
    default: return out;
    }
}

}  // namespace relay
