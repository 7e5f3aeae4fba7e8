// SPDX-License-Identifier: MIT
#include "callback_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace aaudio_host::detail {

namespace {

// Moves the calling thread to SCHED_FIFO at a priority read from the environment on every call. A
// refusal for lack of permission leads to a second try at the process's own limit, and after that
// the thread keeps the scheduling it had. The two flags are shared by all threads, so each kind of
// message is printed once per process.
std::atomic<bool> fallback_reported{false};
std::atomic<bool> bad_value_reported{false};

// AAUDIO_HOST_RT_PRIORITY: 0 = off, 1..99 = that priority; unset or
// anything else the default (anything else also says so, once).
int32_t wanted_priority() {
    const char* v = std::getenv("AAUDIO_HOST_RT_PRIORITY");
    if (!v || !*v) return kDefaultCallbackPriority;
    char* end = nullptr;
    // strtol reports overflow through errno alone and does not clear it on success, so an old
    // value would spoil the test below. For "10x" the end pointer stops at x and the text is
    // refused.
    errno = 0;
    long n = std::strtol(v, &end, 10);
    if (errno == 0 && *end == '\0' && n >= 0 && n <= 99) return static_cast<int32_t>(n);
    if (!bad_value_reported.exchange(true)) {
        std::fprintf(stderr, "aaudio-host: AAUDIO_HOST_RT_PRIORITY=%s is not 0..99; using %d\n", v,
                     kDefaultCallbackPriority);
    }
    return kDefaultCallbackPriority;
}

int set_fifo(int32_t priority) {
    sched_param p{};
    p.sched_priority = priority;
    // The pthread call returns its error number instead of setting errno, which is why callers
    // compare and print the result itself.
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
}

}  // namespace

bool raise_callback_thread_priority() {
    const int32_t priority = wanted_priority();
    // Normal priority was asked for here, so nothing is reported.
    if (priority == 0) return false;
    int rc = set_fifo(priority);
    if (rc == EPERM) {
        // Without the capability the soft RLIMIT_RTPRIO is the most we may ask for.
        rlimit lim{};
        // A retry helps only when the limit is above zero and below the wanted value: priority 50
        // with a limit of 10 runs at 10.
        if (getrlimit(RLIMIT_RTPRIO, &lim) == 0 && lim.rlim_cur > 0 && lim.rlim_cur < static_cast<rlim_t>(priority)) {
            rc = set_fifo(static_cast<int32_t>(lim.rlim_cur));
        }
    }
    if (rc == 0) return true;
    if (!fallback_reported.exchange(true)) {
        std::fprintf(stderr,
                     "aaudio-host: callback threads run at normal priority: SCHED_FIFO %d refused (%s; it needs root, "
                     "CAP_SYS_NICE or RLIMIT_RTPRIO > 0)\n",
                     priority, std::strerror(rc));
    }
    return false;
}

}  // namespace aaudio_host::detail
