// SPDX-License-Identifier: MIT
#include "log/relay_log.h"

#include <android/log.h>
#include <cstdarg>
#include <cstdio>

#include "log/log_output.h"
#include "log/log_ring.h"

namespace relay {

std::atomic<bool> verbose_log{false};

namespace {
std::atomic<relay_log_hook_fn> log_hook{nullptr};
}  // namespace

void relay_log_set_hook(relay_log_hook_fn hook) { log_hook.store(hook, std::memory_order_release); }

void relay_log(const char* fmt, ...) {
    char line[LOG_LINE_BYTES];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);  // longer text is cut
    va_end(ap);

    log_ring_push(line);  // never waits: a busy slot drops the line from the ring only
    // A hook takes the place of the log: the tests (and the fuzzer, which
    // logs millions of lines) read what they need from it.
    if (relay_log_hook_fn hook = log_hook.load(std::memory_order_acquire)) {
        hook(line);
        return;
    }
    // On the device liblog hands the line to logd without waiting; on Linux it
    // comes back to log_output's queue (see log_output.h) and is already the
    // line on standard error, which an echo would only repeat.
    log_output_start();
    __android_log_print(ANDROID_LOG_INFO, LOG_TAG, "%s", line);
#ifdef __ANDROID__
    if (verbose()) log_output_echo(line);
#endif
}

}  // namespace relay
