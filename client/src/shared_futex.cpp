// SPDX-License-Identifier: MIT
#include "shared_futex.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora {

int futex_wait_shared(uint32_t *word, uint32_t expected, int64_t timeout_ns) {
    struct timespec rel {};
    struct timespec *rel_ptr = nullptr;
    if (timeout_ns >= 0) {
        rel.tv_sec = static_cast<time_t>(timeout_ns / 1000000000);
        rel.tv_nsec = static_cast<long>(timeout_ns % 1000000000);
        rel_ptr = &rel;
    }
    // FUTEX_WAIT's relative time-out runs on CLOCK_MONOTONIC.
    long rc = syscall(SYS_futex, word, FUTEX_WAIT, expected, rel_ptr, nullptr, 0);
    return rc == 0 ? 0 : errno;
}

void futex_wake_shared(uint32_t *word) {
    // Nothing to report: a wake with no sleeper is no fault.
    (void)syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

int64_t monotonic_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

} // namespace velmora
