// SPDX-License-Identifier: MIT
#include "fifo/fifo_lock.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "fifo/fifo_feeder.h"

namespace relay {

fifo_lock_outcome fifo_lock_take(const char* fifo_path, int* fd, int* err) {
    char path[FIFO_PATH_BYTES + 8];
    snprintf(path, sizeof path, "%s.lock", fifo_path);
    // O_NOFOLLOW: a link planted under that name must not make us create or
    // lock a file elsewhere.
    const int d = open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (d < 0) {
        *err = errno;
        return *err == ENOENT ? fifo_lock_outcome::no_directory : fifo_lock_outcome::unavailable;
    }
    if (flock(d, LOCK_EX | LOCK_NB) != 0) {
        *err = errno;
        close(d);
        return *err == EWOULDBLOCK ? fifo_lock_outcome::held_elsewhere : fifo_lock_outcome::unavailable;
    }
    *fd = d;
    return fifo_lock_outcome::taken;
}

}  // namespace relay
