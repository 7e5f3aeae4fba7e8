// SPDX-License-Identifier: MIT
// The control protocol: one request per line, one reply line "ok ..." or
// "error <why>"; "streams" first lists every stream that is not closed.
//
//   streams                 -> "<id> <output|input> <open|started|stopped|disconnected> rate=.. channels=..
//                               format=<float|i16|n> burst=.. buffer=.. capacity=.. xruns=..
//                               perf=<n> sharing=<n> callbacks=.." lines, then "ok"
//   error <id> <code>       deliver the error callback on the error thread (a dead-stream
//                           code disconnects a real-time stream first)
//   stall <id> <ms>         no data callbacks for that long
//   xrun <id> <n>           add n to the xrun count
//   fail-open <count> <code>, fail-start <count> <code>
//   fail-alloc <count> <after>, fail-thread <count> <after>
//                           the engine's allocations (thread creations) after the next
//                           <after> fail, <count> of them
//   stats                   -> "ok opened=<n> closed=<n> misuse=<n>"
#include "control_socket.h"

#include <aaudio_host/control.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace aaudio_host::detail {
namespace {

bool to_int(const std::string& s, long* out) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *out = v;
    return true;
}

const char* format_name(aaudio_format_t f) {
    switch (f) {
        case AAUDIO_FORMAT_PCM_FLOAT: return "float";
        case AAUDIO_FORMAT_PCM_I16: return "i16";
        default: return nullptr;
    }
}

const char* state_name(StreamState s) {
    switch (s) {
        case StreamState::open: return "open";
        case StreamState::started: return "started";
        case StreamState::disconnected: return "disconnected";
        default: return "stopped";
    }
}

std::string stream_lines() {
    std::ostringstream o;
    for (const StreamInfo& i : streams()) {
        if (i.state == StreamState::closed) continue;
        o << i.id << ' ' << (i.direction == AAUDIO_DIRECTION_INPUT ? "input" : "output") << ' '
          << state_name(i.state) << " rate=" << i.sample_rate << " channels=" << i.channels
          << " format=";
        if (const char* f = format_name(i.format)) o << f; else o << i.format;
        o << " burst=" << i.burst << " buffer=" << i.buffer_size << " capacity=" << i.capacity
          << " xruns=" << i.xruns << " perf=" << i.perf << " sharing=" << i.sharing
          << " callbacks=" << i.callbacks << '\n';
    }
    return o.str();
}

}  // namespace

std::string run_control_command(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string t; in >> t;) w.push_back(t);
    if (w.empty()) return "error empty request\n";
    const std::string& cmd = w[0];

    if (cmd == "streams" && w.size() == 1) return stream_lines() + "ok\n";
    if (cmd == "stats" && w.size() == 1) {
        Stats s = stats();
        return "ok opened=" + std::to_string(s.opened) + " closed=" + std::to_string(s.closed) +
               " misuse=" + std::to_string(s.misuse) + "\n";
    }

    long a = 0, b = 0;
    bool two_ints = w.size() == 3 && to_int(w[1], &a) && to_int(w[2], &b);
    if (cmd == "error" || cmd == "stall" || cmd == "xrun") {
        if (!two_ints) return "error usage: " + cmd + " <id> <n>\n";
        int id = static_cast<int>(a);
        StreamInfo info;
        if (!stream_info(id, &info) || info.state == StreamState::closed)
            return "error no open stream " + w[1] + "\n";
        if (cmd == "error") {
            if (!info.has_error_callback) return "error stream " + w[1] + " has no error callback\n";
            if (!raise_error(id, static_cast<aaudio_result_t>(b)))
                return "error stream " + w[1] + " closed before its error callback ran\n";
            return "ok\n";
        }
        if (b < 0) return "error " + cmd + " needs a count of 0 or more\n";
        if (cmd == "stall" ? !stall(id, static_cast<int32_t>(b))
                           : !add_xruns(id, static_cast<int32_t>(b)))
            return "error no open stream " + w[1] + "\n";
        return "ok\n";
    }
    if (cmd == "fail-open" || cmd == "fail-start") {
        if (!two_ints || a < 0) return "error usage: " + cmd + " <count> <code>\n";
        if (cmd == "fail-open") fail_open(static_cast<int>(a), static_cast<aaudio_result_t>(b));
        else fail_start(static_cast<int>(a), static_cast<aaudio_result_t>(b));
        return "ok\n";
    }
    if (cmd == "fail-alloc" || cmd == "fail-thread") {
        if (!two_ints || a < 0 || b < 0) return "error usage: " + cmd + " <count> <after>\n";
        if (cmd == "fail-alloc") fail_allocations(static_cast<int>(a), static_cast<int>(b));
        else fail_threads(static_cast<int>(a), static_cast<int>(b));
        return "ok\n";
    }
    return "error unknown request: " + line + "\n";
}

}  // namespace aaudio_host::detail
