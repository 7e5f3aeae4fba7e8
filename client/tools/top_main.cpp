// SPDX-License-Identifier: MIT
// velmora-top: the clients of a running velmora-relay, live, from its status
// socket.
#include <csignal>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "status_connection.h"
#include "stop_signals.h"
#include "terminal_keys.h"
#include "text/display_text.h"
#include "top_options.h"
#include "top_table.h"

using namespace velmora::top;

namespace {

// Any stop signal ends the watch.
const volatile sig_atomic_t &g_stop = velmora_tools::g_stop_signals;

// Copies every line until the end line (printed too) or the connection's end.
int pass_through(StatusConnection &conn, const char *request, bool until_end) {
    if (!conn.send_request(request)) return kExitRelayGone;
    std::string line;
    while (conn.read_line(&line, &g_stop)) {
        std::printf("%s\n", line.c_str());
        if (std::fflush(stdout) != 0) return kExitOk; // our reader went away
        if (until_end && is_end_line(line)) return kExitOk;
    }
    // read_line() gives the same false for a signal and for a closed connection; the count tells
    // them apart, and a requested stop is a success.
    return g_stop ? kExitOk : kExitRelayGone;
}

// Waits a second from start; true when the quit key came meanwhile.
bool sleep_until_next(const timespec &start, TerminalKeys *keys) {
    timespec due = start;
    due.tv_sec += 1;
    if (keys && keys->active()) return keys->wait_for_quit(due, &g_stop);
    while (!g_stop && clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
    }
    return false;
}

int table_loop(StatusConnection &conn, bool once) {
    const bool terminal = isatty(STDOUT_FILENO);
    // Keys only when the table is redrawn on a terminal (what top does).
    std::unique_ptr<TerminalKeys> keys;
    if (!once && terminal) keys = std::make_unique<TerminalKeys>();
    RateTracker rates;
    std::vector<std::string> lines;
    std::vector<ClientRow> rows;
    std::string error;
    for (bool first = true; !g_stop; first = false) {
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        if (!conn.send_request("clients") || !conn.read_reply(&lines, &g_stop)) {
            if (g_stop) return kExitOk;
            std::fprintf(stderr, "velmora-top: the relay's status socket closed\n");
            return kExitRelayGone;
        }
        if (!rows_from_reply(lines, &rows, &error)) {
            std::fprintf(stderr, "velmora-top: the relay answered: %s\n",
                         velmora::text::escaped_for_display(error).c_str());
            return kExitRelayGone;
        }
        rates.apply(&rows);
        sort_rows(&rows);
        std::string text = format_table(rows);
        if (once) {
            std::fputs(text.c_str(), stdout);
            return kExitOk;
        }
        if (terminal) {
            // Home, clear to the end of the screen: plain VT100, no colour.
            std::printf("\033[H\033[J%zu client%s\n\n%s", rows.size(), rows.size() == 1 ? "" : "s", text.c_str());
        } else {
            std::printf("%s%s", first ? "" : "\n", text.c_str());
        }
        if (std::fflush(stdout) != 0) return kExitOk;
        if (sleep_until_next(start, keys.get())) return kExitOk;
    }
    return kExitOk;
}

} // namespace

int main(int argc, char **argv) {
    TopOptions opts;
    const int rc = parse_top_options(argc, argv, &opts);
    if (rc != kKeepGoing) return rc;
    velmora_tools::count_stop_signals();
    signal(SIGPIPE, SIG_IGN); // a reader gone shows as a failed flush

    StatusConnection conn;
    std::string error;
    if (!conn.open(opts.status_path, &error)) {
        std::fprintf(stderr, "velmora-top: %s\n", error.c_str());
        return kExitNoRelay;
    }
    switch (opts.mode) {
    case Mode::Dump: return pass_through(conn, "dump", true);
    case Mode::Once: return opts.json ? pass_through(conn, "clients", true) : table_loop(conn, true);
    case Mode::Live: return opts.json ? pass_through(conn, "watch 1000", false) : table_loop(conn, false);
    }
    return kExitOk;
}
