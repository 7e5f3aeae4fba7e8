// SPDX-License-Identifier: MIT
// Process-wide engine state: every stream record (freed by reset()), stream ids,
// counters, injected failures, grant overrides and the engine choice.
#pragma once

#include "stream.h"

#include <aaudio_host/control.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace aaudio_host::detail {

struct FailInjection {
    int count = 0;  // opens (starts) still to fail
    aaudio_result_t code = AAUDIO_OK;

    // True (and *code set) when this open (start) is to fail.
    bool take(aaudio_result_t* out) {
        if (count <= 0) return false;
        --count;
        *out = code;
        return true;
    }
};

struct Registry {
    static Registry& get();  // never destroyed: threads may outlive main()

    std::mutex mu;  // guards everything below that is not atomic; never taken by callbacks
    std::vector<Stream*> streams;    // since the last reset, in open order; index = id - 1
    std::vector<Stream*> graveyard;  // every record not yet freed by reset(), tombstones included
    int next_id = 1;
    FailInjection fail_open;
    FailInjection fail_start;
    bool has_override[2] = {false, false};  // by direction
    GrantOverrides overrides[2];
    bool realtime_used = false;  // a stream was opened with the real-time engine

    std::atomic<bool> deterministic{false};
    std::atomic<uint64_t> opened{0};
    std::atomic<uint64_t> closed{0};
    std::atomic<uint64_t> misuse{0};

    // The stream with this id, or null. Takes mu.
    Stream* find(int id);
    // Snapshot of the stream list. Takes mu.
    std::vector<Stream*> list();
};

// Called by every entry point that may be the library's first use: starts
// the control socket when AAUDIO_HOST_CONTROL is set.
void on_first_use();

}  // namespace aaudio_host::detail
