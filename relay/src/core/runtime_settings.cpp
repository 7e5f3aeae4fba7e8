// SPDX-License-Identifier: MIT
#include "core/runtime_settings.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace relay {

// Turns the bytes of the settings file into three override words that other threads can read
// without a lock. A path is published once through path_state; runtime_settings_load then reads
// that file, runtime_settings_parse cuts it into lines, and apply_line collects the values in a
// local struct. Only after the whole buffer is parsed are the atomics stored, so no half-parsed
// file shows. Until a path is set, loading does nothing.
runtime_overrides_t runtime_overrides;

namespace {

constexpr size_t LINE_BUFFER = 128;  // a line is read into 128 bytes, NUL included
constexpr size_t PATH_BYTES = 256;

// 0 = no path, 1 = a hello is copying it, 2 = set (complete, never changes).
std::atomic<int> path_state{0};
char path_buf[PATH_BYTES];

// Splits at the first '=' and compares the key bytes without trimming, so " MS=5" or "MS =5"
// matches nothing. Lines apply in file order: a later MS replaces an earlier one, and MS=0 unsets
// it again.
void apply_line(const char* line, runtime_settings_values& v) {
    const char* eq = std::strchr(line, '=');
    if (!eq) return;
    const size_t key_len = static_cast<size_t>(eq - line);
    const int32_t value = settings_atoi(eq + 1);
    auto key_is = [&](const char* k) { return std::strlen(k) == key_len && std::memcmp(line, k, key_len) == 0; };
    if (key_is("MS")) {
        v.ms = value > 0 ? value : -1;
    } else if (key_is("MAXMS")) {
        v.maxms = value > 0 ? value : -1;
    } else if (key_is("PERF")) {
        // Zero is a real mode here, unlike for MS and MAXMS, so only values outside 0 to 2 become
        // unset.
        v.perf = (value >= 0 && value <= 2) ? value : -1;
    }
}

}  // namespace

int32_t settings_atoi(const char* s) {
    while (std::isspace(static_cast<unsigned char>(*s))) ++s;
    bool negative = false;
    if (*s == '+' || *s == '-') negative = (*s++ == '-');
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        v = v * 10 + (*s - '0');
        // Clamping after each digit keeps v * 10 far inside int64 however many digits follow. The
        // clamp sits at 2147483648, one past INT32_MAX, so that "-2147483648" still comes out
        // exact.
        if (v > static_cast<int64_t>(INT32_MAX) + 1) v = static_cast<int64_t>(INT32_MAX) + 1;  // saturate
    }
    if (negative) return v > static_cast<int64_t>(INT32_MAX) ? INT32_MIN : static_cast<int32_t>(-v);
    return v > INT32_MAX ? INT32_MAX : static_cast<int32_t>(v);
}

runtime_settings_values runtime_settings_parse(const char* data, size_t len) {
    runtime_settings_values v;
    char line[LINE_BUFFER];
    size_t pos = 0;
    while (pos < len) {
        // One read of the line reader: up to 127 bytes, ending after a newline.
        size_t n = 0;
        // A 200-byte line is handed on as pieces of 127 and 73 bytes. Each pass takes at least one
        // byte, so the outer loop ends.
        while (n < LINE_BUFFER - 1 && pos < len) {
            char ch = data[pos++];
            line[n++] = ch;
            if (ch == '\n') break;
        }
        line[n] = '\0';
        apply_line(line, v);
    }
    return v;
}

runtime_settings_values runtime_overrides_now() {
    runtime_settings_values v;
    v.ms = runtime_overrides.ms.load(std::memory_order_relaxed);
    v.maxms = runtime_overrides.maxms.load(std::memory_order_relaxed);
    v.perf = runtime_overrides.perf.load(std::memory_order_relaxed);
    return v;
}

bool runtime_settings_path_set(const char* path, size_t max_len) {
    int expected = 0;
    // Only the winner of the 0 to 1 swap writes path_buf, which is a plain array and must have a
    // single writer.
    if (!path_state.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return false;
    size_t n = strnlen(path, max_len < PATH_BYTES - 1 ? max_len : PATH_BYTES - 1);
    std::memcpy(path_buf, path, n);
    path_buf[n] = '\0';
    // Pairs with the acquire load in runtime_settings_path: whoever sees 2 also sees the finished
    // bytes.
    path_state.store(2, std::memory_order_release);
    return true;
}

const char* runtime_settings_path() {
    return path_state.load(std::memory_order_acquire) == 2 ? path_buf : nullptr;
}

void runtime_settings_load() {
    const char* path = runtime_settings_path();
    if (!path || !*path) return;
    // The path comes from a client: never block on a FIFO or read a device.
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return;
    struct stat st;
    // Checks the opened descriptor, not the path, so the file tested is the one read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return;
    }
    std::unique_ptr<char[]> data(new (std::nothrow) char[RUNTIME_SETTINGS_MAX_BYTES]);
    if (!data) {
        close(fd);
        return;
    }
    size_t len = 0;
    while (len < RUNTIME_SETTINGS_MAX_BYTES) {
        ssize_t r = read(fd, data.get() + len, RUNTIME_SETTINGS_MAX_BYTES - len);
        if (r < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop; whatever arrived before is still parsed.
        if (r <= 0) break;
        len += static_cast<size_t>(r);
    }
    close(fd);
    runtime_settings_values v = runtime_settings_parse(data.get(), len);
    // Unset values are stored too, so a key deleted from the file loses its override at the next
    // load.
    runtime_overrides.ms.store(v.ms, std::memory_order_relaxed);
    runtime_overrides.maxms.store(v.maxms, std::memory_order_relaxed);
    runtime_overrides.perf.store(v.perf, std::memory_order_relaxed);
}

void runtime_settings_reset_for_test() {
    path_state.store(0, std::memory_order_release);
    path_buf[0] = '\0';
    runtime_overrides.ms.store(-1);
    runtime_overrides.maxms.store(-1);
    runtime_overrides.perf.store(-1);
}

}  // namespace relay

