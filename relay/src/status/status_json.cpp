// SPDX-License-Identifier: MIT
#include "status/status_json.h"

#include <aaudio/AAudio.h>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "fifo/fifo_feeder.h"

namespace relay {

namespace {

using nlohmann::json;

// nlohmann escapes the C0 controls but writes DEL and the C1 controls
// (U+0080..U+009F) as they are, and --dump copies the lines to a terminal:
// in JSON's own escape they reach it as text, and a JSON reader still gets
// the name's characters. The dump is UTF-8 throughout, so 7F is DEL and C2
// before 80..9F a C1 control wherever they stand.
std::string with_del_and_c1_escaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<unsigned char>(text[i]);
        const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0u;
        if (b == 0x7f || (b == 0xc2 && next >= 0x80 && next <= 0x9f)) {
            char escape[8];
            snprintf(escape, sizeof escape, "\\u%04x", b == 0x7f ? b : next);
            out += escape;
            if (b == 0xc2) ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string line_of(const json& j, const char* tag = nullptr) {
    // replace: a hello name is whatever bytes the client sent (each byte of
    // invalid UTF-8 becomes U+FFFD, a sequence cut short at the end one).
    const json& whole = tag ? json{{tag, j}} : j;
    return with_del_and_c1_escaped(whole.dump(-1, ' ', false, json::error_handler_t::replace)) + "\n";
}

// To `per_unit` steps per unit (10: 0.1), divided last so that the value
// prints short: enough for people and scripts, short lines for watch.
double rounded(double v, double per_unit) { return std::round(v * per_unit) / per_unit; }

json or_null(int32_t v) { return v < 0 ? json(nullptr) : json(v); }

const char* fifo_state_name(int32_t state) {
    switch (state) {
    case FIFO_DRAINING: return "draining";
    case FIFO_STALLED: return "stalled";
    default: return "no reader";
    }
}

const char* stage_name(int32_t stage) {
    switch (stage) {
    case 0: return "accepted";
    case 1: return "setting up";
    default: return "serving";
    }
}

const char* format_name(int32_t format) {
    switch (format) {
    case 0: return nullptr;  // no stream yet
    case AAUDIO_FORMAT_PCM_I16: return "i16";
    default: return "float";
    }
}

}  // namespace

std::string client_json(const client_snapshot& c, const char* tag) {
    json j;
    j["serial"] = c.serial;
    j["state"] = stage_name(c.stage);
    j["pid"] = c.peer_pid;
    j["uid"] = c.peer_uid;
    j["connected_s"] = rounded(c.connected_s, 1000);
    if (c.stage >= 1) {
        j["id"] = c.id;
        j["name"] = c.name;
        j["flags"] = {{"mic", c.mic_asked},
                      {"exclusive", c.exclusive},
                      {"adaptive", c.adaptive},
                      {"decay", c.decay},
                      {"watchdog", c.watchdog}};
    }
    if (c.stage >= 2) {
        j["perf"] = {{"asked", c.perf_asked}, {"granted", c.perf_granted}};
        j["sharing"] = {{"asked", c.sharing_asked}, {"granted", c.sharing_granted}};
        j["burst"] = c.burst;
        j["buffer"] = {{"now", c.buffer_now}, {"open", c.buffer_open}, {"floor", c.buffer_floor}, {"cap", c.buffer_cap}};
        j["ring"] = {{"capacity", c.ring_capacity}, {"fill", c.fill}, {"target", c.target}};
        j["callbacks"] = c.callbacks;
        j["underruns"] = c.underruns;
        j["xruns"] = c.xruns_seen;
        j["reopens"] = c.reopens;
        j["reopen_reason"] = c.reopen_reason ? json(c.reopen_reason) : json(nullptr);
        j["reopen_failures"] = c.reopen_failures;
        j["mic"] = c.mic_on;
        j["paused"] = c.paused;
        j["draining"] = c.draining;
        j["latency_ms"] = rounded(c.latency_ms, 10);
    }
    return line_of(j, tag);
}

std::string relay_json(const relay_snapshot& r, const char* tag) {
    json j;
    j["version"] = r.version;
    j["protocol"] = r.protocol;
    j["pid"] = r.pid;
    j["uptime_s"] = rounded(r.uptime_s, 1000);
    j["socket"] = r.socket_path;
    j["status_socket"] = r.status_path;
    j["settings"] = {{"path", r.settings_path.empty() ? json(nullptr) : json(r.settings_path)},
                     {"overrides",
                      {{"ms", or_null(r.override_ms)}, {"maxms", or_null(r.override_maxms)},
                       {"perf", or_null(r.override_perf)}}}};
    const char* format = format_name(r.mic_format);
    j["mic"] = {{"opened", r.mic_opened},
                {"running", r.mic_running},
                {"consumers", r.mic_consumers},
                {"format", format ? json(format) : json(nullptr)},
                {"rate", r.mic_rate},
                {"channels", r.mic_channels},
                {"callbacks", r.mic_callbacks},
                {"reopen_failures", r.mic_reopen_failures}};
    if (r.fifo) {
        j["fifo"] = {{"path", r.fifo_path},
                     {"state", fifo_state_name(r.fifo_state)},
                     {"bytes_written", r.fifo_bytes_written},
                     {"dropped_samples", r.fifo_dropped_samples}};
    } else {
        j["fifo"] = nullptr;
    }
    j["clients"] = r.clients;
    j["connections"] = {{"accepted", r.connections_accepted},
                        {"refused_cap", r.refused_cap},
                        {"refused_errors", r.refused_errors},
                        {"accept_transient_failures", r.accept_transient_failures}};
    j["log"] = {{"lines", r.log_lines}, {"dropped", r.log_dropped}};
    // The connection asking counts among the connections, not among the writing.
    j["status"] = {{"connections", r.status_sessions}, {"writing", r.status_writing}};
    return line_of(j, tag);
}

std::string log_line_json(const log_ring_line& line, int64_t relay_started_ns, const char* tag) {
    json j;
    j["n"] = line.number;
    j["t"] = rounded(static_cast<double>(line.time_ns - relay_started_ns) / 1e9, 1e6);
    j["line"] = line.text;
    return line_of(j, tag);
}

std::string error_json(const std::string& why) { return line_of(json{{"error", why}}); }

std::string end_json() { return line_of(json{{"end", true}}); }

}  // namespace relay
