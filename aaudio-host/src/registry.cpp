// SPDX-License-Identifier: MIT
#include "registry.h"

#include "control_socket.h"

#include <time.h>

#include <mutex>

namespace aaudio_host::detail {

// Looks up and snapshots the process-wide stream table under mu, and supplies one-time setup,
// clock and sample-size helpers.
Registry& Registry::get() {
    static Registry* r = new Registry;
    return *r;
}

Stream* Registry::find(int id) {
    std::lock_guard<std::mutex> g(mu);
    // With three streams listed, id 3 yields streams[2], while 0 and 4 yield null.
    if (id < 1 || static_cast<size_t>(id) > streams.size()) return nullptr;
    return streams[static_cast<size_t>(id) - 1];
}

std::vector<Stream*> Registry::list() {
    std::lock_guard<std::mutex> g(mu);
    return streams;
}

void on_first_use() {
    static std::once_flag once;
    // Threads racing here wait until the first call's lambda has finished.
    std::call_once(once, [] { start_control_socket_from_env(); });
}

int64_t now_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widened before multiplying, so a 32-bit tv_sec cannot overflow.
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

int32_t bytes_per_sample(aaudio_format_t format) {
    switch (format) {
        case AAUDIO_FORMAT_PCM_I16: return 2;
        case AAUDIO_FORMAT_PCM_I24_PACKED: return 3;
        // Float and I32 land here.
        default: return 4;
    }
}

}  // namespace aaudio_host::detail
