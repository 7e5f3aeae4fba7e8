// SPDX-License-Identifier: MIT
#include "daemon/supervisor.h"

#include <cerrno>
#include <pthread.h>
#include <sys/stat.h>
#include <time.h>

#include "core/clock.h"
#include "net/listen_socket.h"
#include "output/output_settings.h"
#include "output/output_stream.h"
#include "clients/relay_client.h"
#include "log/relay_log.h"
#include "core/runtime_settings.h"
#include "core/time_units.h"

namespace relay {

int64_t runtime_settings_mtime_ns = 0;

namespace {

// A look more than this long after the previous one says the supervisor itself
// was held up: the callbacks it missed prove nothing, so it only re-baselines.
constexpr uint64_t LATE_LOOK_NS = 2 * NS_PER_S;

// True when the file's time differs from the stamp (either way) and the file
// was reloaded: a reload tick. A file that cannot be examined changes nothing;
// one that cannot be read keeps the overrides of the last good load. Only a
// reload that changed an override is logged as one: a touch, or the same
// values written again, says so in the verbose log alone.
bool settings_changed() {
    const char* path = runtime_settings_path();
    if (!path || !*path) return false;
    struct stat st;
    if (stat(path, &st) != 0) return false;
    const int64_t m = static_cast<int64_t>(st.st_mtim.tv_sec) * NS_PER_S + st.st_mtim.tv_nsec;
    if (m == runtime_settings_mtime_ns) return false;
    runtime_settings_mtime_ns = m;
    const runtime_settings_values before = runtime_overrides_now();
    runtime_settings_load();
    const runtime_settings_values now = runtime_overrides_now();
    if (now != before) {
        relay_log("runtime: reload ms=%d maxms=%d perf=%d", now.ms, now.maxms, now.perf);
    } else if (verbose()) {
        relay_log("runtime: settings file touched, values unchanged");
    }
    return true;
}

// A client needs a new stream only when the file now gives it settings other
// than those its stream was opened with. A stream being replaced right now
// may not show the new ones yet: the request then makes its worker open once
// more, with them.
bool needs_new_stream(const relay_client* c, const runtime_settings_values& overrides) {
    const output_settings opened = output_settings_of(c);
    return output_settings_with(opened, overrides) != opened;
}

// One look at a client with a stream and the watchdog on.
void watchdog_look(relay_client* c, int64_t now) {
    const int64_t previous = c->watchdog_seen_ns.load(std::memory_order_relaxed);
    c->watchdog_seen_ns.store(now, std::memory_order_relaxed);
    const uint32_t count = c->callbacks.load(std::memory_order_relaxed);

    if (previous == 0 || static_cast<uint64_t>(now - previous) > LATE_LOOK_NS) {
        // No look since the last open, or a late one: start counting from here.
        c->watchdog_callbacks.store(count, std::memory_order_relaxed);
        c->last_callback_ns.store(now, std::memory_order_relaxed);
        return;
    }
    if (count != c->watchdog_callbacks.load(std::memory_order_relaxed)) {
        c->watchdog_callbacks.store(count, std::memory_order_relaxed);
        return;
    }
    const int64_t last = c->last_callback_ns.load(std::memory_order_relaxed);
    if (last != 0 && static_cast<uint64_t>(now - last) >= c->stall_ns) {
        // Restarting the clock here makes a stream that stays dead (a failed
        // reopen) get asked for again one stall_ns later, not at every tick.
        c->last_callback_ns.store(now, std::memory_order_relaxed);
        output_reopen_request(c, "data callback stalled");
    }
}

}  // namespace

void supervisor_tick() {
    // Stat and load run before the lock: the capture callback waits on it.
    const bool reload = settings_changed();
    const runtime_settings_values overrides = runtime_overrides_now();

    pthread_mutex_lock(&client_list_lock);
    for (relay_client* c = client_list; c; c = c->next) {
        if (c->closing.load(std::memory_order_acquire)) continue;
        const int64_t now = relay_now_ns();
        // The handshake publishes the stream (release) after it has written the
        // client's settings, so once a stream is seen, watchdog, stall_ns and
        // id are complete. A client before or without its first open is left alone.
        if (c->stream.load(std::memory_order_acquire) == nullptr) continue;
        if (c->paused.load(std::memory_order_acquire) != 0) {
            // A paused stream makes no callbacks; after the resume the
            // watchdog starts counting afresh.
            c->watchdog_seen_ns.store(0, std::memory_order_relaxed);
        } else if (c->watchdog) {
            watchdog_look(c, now);
        }
        if (reload && needs_new_stream(c, overrides)) output_reopen_request(c, "runtime config change");
    }
    pthread_mutex_unlock(&client_list_lock);
}

void* supervisor_thread(void*) {
    for (;;) {
        // A signal cuts the sleep short; sleep out the rest so ticks stay at
        // least a second apart.
        timespec left{1, 0};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        supervisor_tick();
        listen_socket_watch();
    }
    return nullptr;
}

}  // namespace relay
