// SPDX-License-Identifier: MIT
#include "top_table.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "text/display_text.h"

namespace velmora::top {

namespace {

using nlohmann::json;

// Turns the JSON lines of a clients reply into rows, adds per-second rates, sorts the rows and
// formats them as a text table. RateTracker is the part that keeps state between replies; it needs
// the counts rows_from_reply filled in, and has to run before format_table, or the rates print as
// 0. Absent or wrongly typed fields become zero, false or an empty name, and don't fail the reply.
int64_t int_at(const json &j, const char *key, const char *inner = nullptr) {
    const json *v = j.contains(key) ? &j[key] : nullptr;
    // With inner, the value sits one level down: key "ring" and inner "fill" read 12 from
    // {"ring":{"fill":12}}. If "ring" isn't an object, the result is 0.
    if (v && inner) v = v->is_object() && v->contains(inner) ? &(*v)[inner] : nullptr;
    return v && v->is_number() ? v->get<int64_t>() : 0;
}

double double_at(const json &j, const char *key) {
    return j.contains(key) && j[key].is_number() ? j[key].get<double>() : 0.0;
}

// A client that has only just connected may report 0 seconds, which gives 0.0 here and no division
// by zero.
double per_second(int64_t count, double seconds) { return seconds > 0 ? static_cast<double>(count) / seconds : 0.0; }

} // namespace

void RateTracker::apply(std::vector<ClientRow> *rows) {
    std::map<uint64_t, Seen> now;
    for (ClientRow &r : *rows) {
        auto it = seen_.find(r.serial);
        // The connection time must have grown, or the interval would be zero or negative;
        // otherwise the average since connect is used. From 4 underruns at 10 s to 10 at 12 s is 6
        // / 2 = 3.0 per second; a client first seen with 6 at 12 s gets 0.5.
        if (it != seen_.end() && r.connected_s > it->second.connected_s) {
            const double dt = r.connected_s - it->second.connected_s;
            r.underruns_per_s = per_second(r.underruns - it->second.underruns, dt);
            r.xruns_per_s = per_second(r.xruns - it->second.xruns, dt);
        } else {
            r.underruns_per_s = per_second(r.underruns, r.connected_s);
            r.xruns_per_s = per_second(r.xruns, r.connected_s);
        }
        now[r.serial] = {r.connected_s, r.underruns, r.xruns};
    }
    seen_.swap(now); // clients that left are forgotten
}

bool rows_from_reply(const std::vector<std::string> &lines, std::vector<ClientRow> *rows, std::string *error) {
    rows->clear();
    for (const std::string &line : lines) {
        const json j = json::parse(line, nullptr, false);
        if (!j.is_object()) continue;
        // An error object fails the whole reply, but rows read before it stay in *rows, so they
        // count only when the result is true.
        if (j.contains("error")) {
            *error = j["error"].is_string() ? j["error"].get<std::string>() : line;
            return false;
        }
        if (!j.contains("serial")) continue;
        ClientRow r;
        r.serial = static_cast<uint64_t>(int_at(j, "serial"));
        r.serving = j.contains("state") && j["state"] == "serving";
        r.id = int_at(j, "id");
        r.pid = int_at(j, "pid");
        if (j.contains("name") && j["name"].is_string()) r.name = j["name"].get<std::string>();
        r.connected_s = double_at(j, "connected_s");
        r.latency_ms = double_at(j, "latency_ms");
        r.fill = int_at(j, "ring", "fill");
        r.target = int_at(j, "ring", "target");
        r.buffer = int_at(j, "buffer", "now");
        r.perf = int_at(j, "perf", "granted");
        r.underruns = int_at(j, "underruns");
        r.xruns = int_at(j, "xruns");
        r.reopens = int_at(j, "reopens");
        r.mic = j.contains("mic") && j["mic"] == true;
        rows->push_back(std::move(r));
    }
    return true;
}

void sort_rows(std::vector<ClientRow> *rows) {
    std::sort(rows->begin(), rows->end(), [](const ClientRow &a, const ClientRow &b) {
        // Ties go to the lower serial, which keeps clients with equal counts in the same order at
        // every refresh; std::sort alone doesn't promise that.
        if (a.underruns != b.underruns) return a.underruns > b.underruns;
        return a.serial < b.serial;
    });
}

namespace {

// MODE: the performance mode the device granted, in one short word.
const char *mode_word(int64_t perf) {
    // A perf of 0, as when the reply has no such field, falls to the question mark.
    switch (perf) {
    case 10: return "none";
    case 11: return "power";
    case 12: return "low";
    default: return "?";
    }
}

} // namespace

std::string format_table(const std::vector<ClientRow> &rows) {
    std::string out;
    char line[512];
    // The header and both row formats below share their column widths, so a width changed in one
    // must change in all three.
    std::snprintf(line, sizeof line, "%6s %6s %7s %7s %11s %6s %5s %8s %6s %6s %5s %6s %3s  %s\n", "SERIAL", "ID",
                  "PID", "LAT_MS", "FILL/TARGET", "BUF", "MODE", "UNDER", "UND/S", "XRUNS", "XR/S", "REOPEN", "MIC", "NAME");
    out += line;
    for (const ClientRow &r : rows) {
        if (!r.serving) {
            std::snprintf(line, sizeof line, "%6" PRIu64 " %6s %7" PRId64 " %7s %11s %6s %5s %8s %6s %6s %5s %6s %3s  ",
                          r.serial, "-", r.pid, "-", "-", "-", "-", "-", "-", "-", "-", "-", "-");
        } else {
            char fill[32];
            // Joined first so that the pair, such as 480/960, is padded as a single column.
            std::snprintf(fill, sizeof fill, "%" PRId64 "/%" PRId64, r.fill, r.target);
            std::snprintf(line, sizeof line,
                          "%6" PRIu64 " %6" PRId64 " %7" PRId64 " %7.1f %11s %6" PRId64 " %5s %8" PRId64 " %6.1f %6" PRId64
                          " %5.1f %6" PRId64 " %3s  ",
                          r.serial, r.id, r.pid, r.latency_ms, fill, r.buffer, mode_word(r.perf), r.underruns, r.underruns_per_s, r.xruns,
                          r.xruns_per_s, r.reopens, r.mic ? "on" : "off");
        }
        // The name is appended to the string and not printed into line, so the 512-byte buffer
        // doesn't limit its length.
        out += line;
        // Escaped (text/display_text.h): a name is the client's bytes, and a
        // terminal acts on control bytes. NAME is the last column, so its
        // length moves no other column.
        out += r.serving || !r.name.empty() ? velmora::text::escaped_for_display(r.name) : "(handshake)";
        out += '\n';
    }
    return out;
}

} // namespace velmora::top
