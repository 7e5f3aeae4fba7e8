// SPDX-License-Identifier: MIT
// velmora-top's table: rows from the relay's clients reply, per-second rates
// from one reply to the next, most underruns first.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace velmora::top {

struct ClientRow {
    uint64_t serial = 0;
    bool serving = false; // false: still in its handshake; only serial, pid and name mean anything
    int64_t id = 0;
    int64_t pid = 0;
    std::string name;
    double connected_s = 0;
    double latency_ms = 0;
    int64_t fill = 0, target = 0, buffer = 0;
    int64_t perf = 0; // AAudio performance mode granted (10 none, 11 power saving, 12 low latency)
    int64_t underruns = 0, xruns = 0, reopens = 0;
    double underruns_per_s = 0, xruns_per_s = 0;
    bool mic = false;
};

// Remembers each client's counts of the previous reply, so that rates are
// over the time between two replies (over the time since connect for a
// client not seen before).
class RateTracker {
public:
    void apply(std::vector<ClientRow> *rows);

private:
    struct Seen {
        double connected_s;
        int64_t underruns, xruns;
    };
    std::map<uint64_t, Seen> seen_;
};

// Rows of a clients reply (its lines without the end line). Lines that are
// not client objects are skipped; false with *error when the reply is an error.
bool rows_from_reply(const std::vector<std::string> &lines, std::vector<ClientRow> *rows, std::string *error);

// Most underruns first, then by serial.
void sort_rows(std::vector<ClientRow> *rows);

// The header line and one line per row, each ending in '\n'. NAME comes last
// (names may hold spaces).
std::string format_table(const std::vector<ClientRow> &rows);

} // namespace velmora::top
