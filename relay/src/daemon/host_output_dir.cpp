// SPDX-License-Identifier: MIT
#include "daemon/host_output_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "log/relay_log.h"
#include "socket/socket_path_text.h"

namespace relay {

namespace {

// Tests at start whether the configured directory takes new files, by making and removing one
// there; each failure becomes one line naming the setting, the cause and the remedy.
void refuse(const std::string& why) {
    relay_log("%s", why.c_str());
    if (!verbose()) fprintf(stderr, "velmora-relay: %s\n", why.c_str());
}

}  // namespace

bool host_output_dir_usable() {
    const char* dir = getenv("AAUDIO_HOST_OUTPUT_DIR");
    if (!dir || !*dir) return true;
    const std::string head = std::string("AAUDIO_HOST_OUTPUT_DIR=") + dir + ": ";
    const std::string remedy = ": the host engine writes each output stream's WAV file there; "
                               "point AAUDIO_HOST_OUTPUT_DIR at a writable directory or unset it";
    struct stat st;
    // stat follows symbolic links, so a link to a directory passes.
    if (stat(dir, &st) != 0) {
        refuse(head + strerror(errno) + remedy);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        refuse(head + "not a directory" + remedy);
        return false;
    }
    std::string probe = std::string(dir) + "/.velmora-relay-write-test-XXXXXX";
    // mkstemp writes the name it chose over the X's in probe, which unlink needs later, and it
    // never opens an existing file.
    const int fd = mkstemp(probe.data());
    if (fd < 0) {
        // Saved first, because the string building below may change errno.
        const int err = errno;
        std::string why = head + "cannot write there: " + strerror(err);
        // Owner and mode explain only a permission error; a full disk or read-only mount gets the
        // plain error text.
        if (err == EACCES || err == EPERM)
            why += " (" + velmora::socket_text::owner_and_mode(st) + "; the relay runs as uid " +
                   std::to_string(getuid()) + ")";
        refuse(why + remedy);
        return false;
    }
    close(fd);
    unlink(probe.c_str());
    return true;
}

}  // namespace relay
