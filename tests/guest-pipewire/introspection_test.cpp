// SPDX-License-Identifier: MIT
// What PipeWire's own tools show of the nodes while a stream plays through
// the sink at a forced quantum: `pw-cli ls Node` the node, `pw-cli info`
// its quantum and latency in its properties, `pw-cli enum-params` the same latency in
// the sink port's Latency param, and pw-top (0.3.65 has no batch mode: it
// runs on a pseudo-terminal) the sink driving at that quantum.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "counting_pattern.h"
#include "external_tools.h"
#include "guest_pipewire.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using guest_pipewire::GuestPipeWire;

namespace {

constexpr int kQuantum = 256;

// The blocks of `pw-cli ls <type>`, one per object, each starting "\tid N".
std::vector<std::string> objects(const std::string& listing) {
    std::vector<std::string> out;
    size_t at = listing.find("\tid ");
    while (at != std::string::npos) {
        size_t next = listing.find("\tid ", at + 1);
        out.push_back(listing.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return out;
}

std::string object_with(const std::string& listing, const std::vector<std::string>& needles) {
    for (const std::string& o : objects(listing)) {
        bool all = true;
        for (const std::string& n : needles) all = all && o.find(n) != std::string::npos;
        if (all) return o;
    }
    return "";
}

int object_id(const std::string& object) {
    std::smatch m;
    static const std::regex re(R"(^\tid (\d+))");
    return std::regex_search(object, m, re) ? std::stoi(m[1]) : -1;
}

// "N/48000" of a property, -1 when absent.
int frames_property(const std::string& object, const std::string& key) {
    std::smatch m;
    const std::regex re(key + R"( = "(\d+)/48000")");
    return std::regex_search(object, m, re) ? std::stoi(m[1]) : -1;
}

// The screen pw-top drew, its escape sequences made blanks.
std::string plain_screen(const std::string& raw) {
    static const std::regex esc(R"(\x1b(\[[0-9;?]*[ -/]*[@-~]|[()][0-9A-Za-z]|[=>78M]))");
    return std::regex_replace(raw, esc, " ");
}

TEST(NodesShown, QuantumAndLatencyInPwCliAndPwTop) {
    GuestPipeWire pw(/*profiler=*/true);
    auto relay = pw.start_relay();
    ASSERT_TRUE(relay->started()) << relay->log();
    if (std::string why = pw.start(); !why.empty()) {
        if (why.rfind("not installed", 0) == 0) GTEST_SKIP() << why;
        FAIL() << why;
    }
    ASSERT_TRUE(pw.force_quantum(kQuantum));
    ASSERT_TRUE(guest_pipewire::write_counting_wav(pw.file("pattern.wav"), 30 * 48000));
    test_support::Process play;
    ASSERT_TRUE(play.start({relay_process::find_program("pw-play"), pw.file("pattern.wav")}, pw.env(), pw.file("")));
    const std::string pw_cli = relay_process::find_program("pw-cli");

    // `ls` lists the node with the few properties of its global; `info`
    // has all of them, as they are now.
    const std::string listed = object_with(pw.run({pw_cli, "ls", "Node"}, 10s).out, {"node.name = \"velmora\""});
    EXPECT_NE(listed.find("media.class = \"Audio/Sink\""), std::string::npos) << listed;
    const int node = object_id(listed);
    ASSERT_GE(node, 0) << listed;
    std::string sink;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            sink = pw.run({pw_cli, "info", std::to_string(node)}, 10s).out;
            return frames_property(sink, "velmora.quantum") == kQuantum &&
                   frames_property(sink, "velmora.latency") > 0;
        },
        60s, 100ms))
        << sink << pw.daemon_log();
    // The mean fill of the host engine's 8 ms device buffer (4 ms bursts)
    // at the least, whatever the ring holds; far below 100 ms.
    const int latency = frames_property(sink, "velmora.latency");
    EXPECT_GT(latency, 384 - 96) << sink;
    EXPECT_LE(latency, 4800) << sink;

    // The port's Latency param says what the properties say (both move
    // when the ring's fill does: looked at again until one look sees both
    // the same).
    const std::string port = object_with(pw.run({pw_cli, "ls", "Port"}, 10s).out,
                                         {"node.id = \"" + std::to_string(node) + "\"", "port.direction = \"in\""});
    ASSERT_GE(object_id(port), 0) << "no input port of node " << node;
    static const std::regex min_rate(R"(Latency:minRate[^\n]*\n\s*Int (\d+))");
    std::string params;
    int shown = -1, in_param = -2;
    EXPECT_TRUE(test_support::wait_until(
        [&] {
            shown = frames_property(pw.run({pw_cli, "info", std::to_string(node)}, 10s).out, "velmora.latency");
            params = pw.run({pw_cli, "enum-params", std::to_string(object_id(port)), "Latency"}, 10s).out;
            std::smatch m;
            in_param = std::regex_search(params, m, min_rate) ? std::stoi(m[1]) : -2;
            return shown == in_param;
        },
        30s, 100ms))
        << "properties " << shown << ", Latency param " << in_param << ":\n" << params;

    // pw-top: the sink's line, driving, at the quantum and the rate.
    const std::string script = relay_process::find_program("script"), pw_top = relay_process::find_program("pw-top");
    if (script.empty() || pw_top.empty()) {
        std::cout << "pw-top or script not installed: pw-top not looked at\n";
    } else {
        auto env = pw.env();
        env["TERM"] = "xterm";
        env["COLUMNS"] = "160";
        env["LINES"] = "24";
        test_support::Process top;
        ASSERT_TRUE(top.start({script, "-qfec", pw_top, "/dev/null"}, env, pw.file("")));
        static const std::regex line(R"(R\s+\d+\s+(\d+)\s+(\d+)\s[^\n]*?velmora\b)");
        std::string screen;
        bool seen = test_support::wait_until(
            [&] {
                screen = plain_screen(top.stdout_text());
                for (auto it = std::sregex_iterator(screen.begin(), screen.end(), line); it != std::sregex_iterator();
                     ++it)
                    if (std::stoi((*it)[1]) == kQuantum && std::stoi((*it)[2]) == 48000) {
                        std::cout << "pw-top:" << it->str() << "\n";
                        return true;
                    }
                return false;
            },
            30s, 200ms);
        top.signal(SIGTERM);
        top.wait(10s);
        EXPECT_TRUE(seen) << "pw-top never showed the sink at quantum " << kQuantum << ":\n"
                          << screen.substr(screen.size() > 4000 ? screen.size() - 4000 : 0);
    }
    play.signal(SIGTERM);
    play.wait(20s);
}

}  // namespace
