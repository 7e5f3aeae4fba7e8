// SPDX-License-Identifier: MIT
// What stands at a Unix socket's path, in words a user can act on: the relay
// explains a failed bind with it, the client library and the tools a failed
// connect. A raw errno tells a new user nothing; "a regular file, not a
// socket" or "owned by uid 0, mode 0600" tells them what to change.
// Header-only: the relay and the client library do not link each other.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace velmora::socket_text {

// The directory part of a path ("." for a bare name, "/" for "/x").
inline std::string parent_of(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// "owner uid 0, group 0, mode 0600"
inline std::string owner_and_mode(const struct stat& st) {
    char text[96];
    std::snprintf(text, sizeof text, "owner uid %u, group %u, mode %04o", static_cast<unsigned>(st.st_uid),
                  static_cast<unsigned>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777));
    return text;
}

// "a regular file", "a directory", ... for a file that is not a socket; ""
// for a socket.
inline const char* kind_of(const struct stat& st) {
    if (S_ISSOCK(st.st_mode)) return "";
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISREG(st.st_mode)) return "a regular file";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    return "a device file";
}

// When something other than a socket is at `path` (lstat: a symbolic link
// is not followed): "PATH is a regular file, not a socket"; else "".
inline std::string not_a_socket(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || S_ISSOCK(st.st_mode)) return "";
    return path + " is " + kind_of(st) + ", not a socket";
}

// The nearest directory above `path` that does not exist, or "" when its
// parent exists.
inline std::string missing_directory(const std::string& path) {
    std::string missing;
    struct stat st;
    for (std::string dir = parent_of(path); stat(dir.c_str(), &st) != 0 && errno == ENOENT; dir = parent_of(dir)) {
        missing = dir;
        if (dir == "/" || dir == ".") break;
    }
    return missing;
}

// Why this process may not use `path` (after an EACCES): the file's owner
// and mode when it can be seen, else the first directory on the way that
// cannot be searched; with the caller's uid. The path itself is left to the
// caller's message (a client's message has 255 bytes).
inline std::string permission_detail(const std::string& path) {
    const std::string me = "this process runs as uid " + std::to_string(getuid());
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && access(path.c_str(), W_OK) != 0)
        return std::string(S_ISSOCK(st.st_mode) ? "the socket" : "the file") + " has " + owner_and_mode(st) + "; " + me;
    // Walk down from the top: the first directory that does not let us through.
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        const std::string dir = path.substr(0, at);
        if (access(dir.c_str(), X_OK) != 0 && stat(dir.c_str(), &st) == 0)
            return "directory " + dir + " (" + owner_and_mode(st) + ") cannot be entered; " + me;
    }
    const std::string dir = parent_of(path);
    if (stat(dir.c_str(), &st) == 0 && access(dir.c_str(), W_OK | X_OK) != 0)
        return "directory " + dir + " (" + owner_and_mode(st) + ") is not writable; " + me;
    return me;
}

// What a failed connect(2) to `path` with `err` meant, beyond strerror: "no
// directory D", "P is a regular file, not a socket", "nobody listens", the
// owner and mode behind a permission error. "" when there is nothing to add.
inline std::string connect_detail(const std::string& path, int err) {
    switch (err) {
    case ENOENT: {
        const std::string missing = missing_directory(path);
        return missing.empty() ? "" : "directory " + missing + " does not exist";
    }
    case ECONNREFUSED: {
        const std::string what = not_a_socket(path);
        return what.empty() ? "nobody listens on that socket (its program is gone)" : what;
    }
    case ENOTDIR: return "a part of the path is not a directory";
    case EACCES:
    case EPERM: return permission_detail(path);
    default: return "";
    }
}

// The status socket's side of a failed connect: what to change for a
// permission error, else whether the relay runs with its status socket.
inline std::string status_connect_failure(const std::string& path, int err) {
    std::string out = "cannot connect to " + path + ": " + std::strerror(err);
    const std::string detail = connect_detail(path, err);
    if (!detail.empty()) out += ": " + detail;
    if (err == EACCES || err == EPERM)
        return out + ": start velmora-relay with --status-mode 0660 --status-group GROUP (a group of this user), "
                     "or run this as the relay's user";
    return out + " (is velmora-relay running with its status socket?)";
}

}  // namespace velmora::socket_text
