#include "relay_log.h"

#include <android/log.h>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "log_ring.h"

namespace relay {

std::atomic<bool> verbose_log{false};

namespace {
std::atomic<relay_log_hook_fn> log_hook{nullptr};
constexpr size_t LOG_LINE_BYTES = 512;
}  // namespace

void relay_log_set_hook(relay_log_hook_fn hook) { log_hook.store(hook, std::memory_order_release); }

void relay_log(const char* fmt, ...) {
    char line[LOG_LINE_BYTES];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);  // longer text is cut
    va_end(ap);

    __android_log_print(ANDROID_LOG_INFO, "VL-Relay", "%s", line);
    log_ring_push(line);  // never waits: a busy slot drops the line from the ring only
    if (verbose()) {
        // One write per line so lines of different threads never interleave;
        // stdio would take its stream lock.
        char echo[LOG_LINE_BYTES + 16];
        int len = snprintf(echo, sizeof echo, "VL-Relay: %s\n", line);
        if (len > 0) {
            size_t n = static_cast<size_t>(len) < sizeof echo ? static_cast<size_t>(len) : sizeof echo - 1;
            ssize_t ignored = write(STDERR_FILENO, echo, n);
            (void)ignored;  // nowhere to report a failed log write
        }
    }
    if (relay_log_hook_fn hook = log_hook.load(std::memory_order_acquire)) hook(line);
}

}  // namespace relay
