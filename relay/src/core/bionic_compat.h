// SPDX-License-Identifier: MIT
// Android only: what the relay calls that bionic declares from a later API
// level than the relay's minimum (28). The Android build force-includes this
// header into every relay source; the host build never sees it.
#pragma once

#if defined(__ANDROID__) && __ANDROID_API__ < 30
#include <linux/memfd.h>
#include <sys/syscall.h>
#include <unistd.h>

// bionic's memfd_create() wrapper came with API level 30; the system call has
// been there since Linux 3.17, older than every kernel API level 28 runs on.
/* any thread */
static inline int memfd_create(const char* name, unsigned int flags) {
    return static_cast<int>(syscall(__NR_memfd_create, name, flags));
}
#endif
