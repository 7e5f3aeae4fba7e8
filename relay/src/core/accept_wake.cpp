// SPDX-License-Identifier: MIT
#include "core/accept_wake.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace relay {

namespace {
int wake_pipe[2] = {-1, -1};
// The write end as handlers and other threads see it: set once the pipe is whole.
std::atomic<int> wake_write_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
}  // namespace

bool accept_wake_init() {
    if (wake_write_fd.load(std::memory_order_relaxed) >= 0) return true;
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        wake_pipe[0] = wake_pipe[1] = -1;
        return false;
    }
    wake_write_fd.store(wake_pipe[1], std::memory_order_release);
    return true;
}

int accept_wake_fd() { return wake_pipe[0]; }

void accept_wake() {
    const int fd = wake_write_fd.load(std::memory_order_acquire);
    if (fd < 0) return;
    const char b = 1;
    ssize_t ignored = write(fd, &b, 1);
    (void)ignored;  // EAGAIN: the pipe already holds a wake-up
}

void accept_wake_drain() {
    if (wake_pipe[0] < 0) return;
    char buf[64];
    while (read(wake_pipe[0], buf, sizeof buf) > 0) {
    }
}

}  // namespace relay
