// SPDX-License-Identifier: MIT
// The log a write-clock shim leaves (write_clock_shim.c for paplay and
// pacat, guest-pipewire's queue_clock_shim.c for pw-cat): one line per write
// of the program it was preloaded into, "ns offset bytes".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct WriteRecord {
    int64_t ns;       // CLOCK_MONOTONIC when the write returned (pw-cat: was queued)
    uint64_t offset;  // stream bytes written before it
    uint64_t bytes;
};

// In the order written; empty when the file is missing.
std::vector<WriteRecord> read_write_log(const std::string& path);

// When the write that carried stream byte `byte` returned; -1 if none did.
int64_t write_time_of(const std::vector<WriteRecord>& writes, uint64_t byte);

}  // namespace bench
