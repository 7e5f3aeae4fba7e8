// SPDX-License-Identifier: MIT
// The records a preloaded write-clock shim leaves (benchmarks/guest-*/
// *_clock_shim.c): one line per write of an unmodified client, "ns offset
// bytes", with the stream's byte offset before the write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct WriteRecord {
    int64_t ns;
    uint64_t offset, bytes;
};

std::vector<WriteRecord> read_write_log(const std::string& path);

// When the write that carried stream byte `byte` was made; -1 if none did.
int64_t write_time_of(const std::vector<WriteRecord>& writes, uint64_t byte);

}  // namespace bench
