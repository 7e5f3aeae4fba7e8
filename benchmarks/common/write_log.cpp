// SPDX-License-Identifier: MIT
#include "write_log.h"

#include <algorithm>
#include <fstream>

namespace bench {

// Loads the records up to the first that does not parse, and looks up a byte by binary search,
// which needs them in offset order.
std::vector<WriteRecord> read_write_log(const std::string& path) {
    std::vector<WriteRecord> out;
    std::ifstream f(path);
    WriteRecord r{};
    while (f >> r.ns >> r.offset >> r.bytes) out.push_back(r);
    return out;
}

int64_t write_time_of(const std::vector<WriteRecord>& writes, uint64_t byte) {
    auto it = std::upper_bound(writes.begin(), writes.end(), byte,
                               [](uint64_t b, const WriteRecord& r) { return b < r.offset; });
    if (it == writes.begin()) return -1;
    --it;
    // With writes of 100 bytes at 0 and 100, byte 150 finds the second; byte 200 gives -1.
    return byte < it->offset + it->bytes ? it->ns : -1;
}

}  // namespace bench
