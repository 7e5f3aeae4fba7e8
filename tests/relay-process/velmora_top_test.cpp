// SPDX-License-Identifier: MIT
// velmora-top and the dumps against a real relay: the table lists every
// client with its latency and underruns, --json passes the relay's JSON
// through, and a dump holds relay, clients and the newest 200 log lines.
#include <sstream>

#include "relay_harness.h"
#include "status_reader.h"

namespace {

using namespace relay_process;

#ifdef VELMORA_TOP_BIN

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

struct Clients {
    RawClient c[3];
    const char* names[3] = {"alpha", "beta gamma", "delta"};  // one with a space: NAME is the rest of the row
    bool start(const Relay& relay) {
        for (int i = 0; i < 3; ++i) {
            Hello h;
            h.id = 40 + i;
            h.name = names[i];
            if (!c[i].handshake(relay.socket_path(), h)) return false;
        }
        return true;
    }
};

TEST(VelmoraTop, OneTableListsEveryClientWithLatencyAndUnderruns) {
    Relay relay{RelayOptions{{}, {}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    Clients clients;
    ASSERT_TRUE(clients.start(relay));
    // The ring of "delta" is kept full for a while, so its row has fewer
    // underruns than the two that write one frame only (from which on their
    // dry rings count) and sorts last.
    std::vector<float> frames(2 * 2400, 0.1f);
    clients.c[0].out.write(frames.data(), 1);
    clients.c[1].out.write(frames.data(), 1);
    clients.c[2].out.write(frames.data(), 2400);
    ASSERT_TRUE(test_support::wait_until(
        [&] { return clients.c[0].out.u32(ClientRing::UNDERRUNS) > 0 && clients.c[1].out.u32(ClientRing::UNDERRUNS) > 0; },
        20s));

    const auto r = test_support::run({VELMORA_TOP_BIN, "--socket", relay.socket_path(), "-1"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;

    std::istringstream header(lines[0]);
    std::vector<std::string> columns;
    for (std::string c; header >> c;) columns.push_back(c);
    const std::vector<std::string> expected = {"SERIAL", "ID",    "PID",   "LAT_MS", "FILL/TARGET", "BUF",  "MODE",
                                               "UNDER",  "UND/S", "XRUNS", "XR/S",   "REOPEN",      "MIC",  "NAME"};
    ASSERT_EQ(columns, expected) << lines[0];

    auto reply = status_request(relay.socket_path() + ".status", "clients");
    ASSERT_TRUE(reply);
    std::map<uint64_t, json> by_serial;
    for (const json& c : serving(*reply)) by_serial[c["serial"].get<uint64_t>()] = c;
    ASSERT_EQ(by_serial.size(), 3u);

    std::set<std::string> names;
    int64_t previous_underruns = INT64_MAX;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::istringstream row(lines[i]);
        uint64_t serial;
        int64_t id, pid, buffer, underruns, xruns, reopens;
        double latency, under_rate, xrun_rate;
        std::string fill, mode, mic, name;
        row >> serial >> id >> pid >> latency >> fill >> buffer >> mode >> underruns >> under_rate >> xruns >>
            xrun_rate >> reopens >> mic;
        ASSERT_FALSE(row.fail()) << lines[i];
        std::getline(row >> std::ws, name);
        names.insert(name);
        ASSERT_TRUE(by_serial.count(serial)) << lines[i];
        const json& c = by_serial[serial];
        EXPECT_EQ(c["name"], name);
        EXPECT_EQ(c["id"], id);
        EXPECT_EQ(pid, static_cast<int64_t>(getpid()));
        // Taken a moment apart, the table's figures can only be older.
        EXPECT_GT(latency, 0.0) << lines[i];
        EXPECT_LE(underruns, c["underruns"].get<int64_t>()) << lines[i];
        EXPECT_GE(under_rate, 0.0);
        EXPECT_LE(underruns, previous_underruns) << "most underruns first";
        previous_underruns = underruns;
        EXPECT_EQ(mic, "off");
        const int perf = c["perf"]["granted"].get<int>();
        EXPECT_EQ(mode, perf == 10 ? "none" : perf == 11 ? "power" : "low") << lines[i];
    }
    EXPECT_EQ(names, (std::set<std::string>{"alpha", "beta gamma", "delta"}));
    // The two that wrote one frame underrun on every callback after it.
    std::istringstream first(lines[1]);
    std::vector<std::string> f;
    for (std::string w; first >> w;) f.push_back(w);
    EXPECT_GT(std::stoll(f[7]), 0) << lines[1];
}

TEST(VelmoraTop, JsonAndDumpPassTheRelaysLinesThrough) {
    // Not verbose: then nothing but these connections logs while the dumps run.
    Relay relay{RelayOptions{{}, {}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const std::string status = relay.socket_path() + ".status";
    Clients clients;
    ASSERT_TRUE(clients.start(relay));
    // Probes that close at once log their gone line each: more than a dump keeps.
    // In batches, each torn down before the next: connections without a hello
    // past their share of the client limit would have the oldest closed to
    // make room, and that line would be in the log as well.
    constexpr int PROBES = 250, BATCH = 10;
    for (int i = 0; i < PROBES; i += BATCH) {
        for (int k = 0; k < BATCH; ++k) {
            const int fd = test_support::connect_unix(relay.socket_path());
            ASSERT_GE(fd, 0);
            close(fd);
        }
        ASSERT_TRUE(test_support::wait_until(
            [&] {
                auto r = status_request(status, "clients");
                return r && r->size() == 3;  // the three clients alone
            },
            30s));
    }
    // Until the last of them is in the ring: its number is the count written.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            auto r = status_request(status, "relay");
            auto log = status_request(status, "log");
            if (!r || !log || r->size() != 1 || log->empty()) return false;
            return (*r)[0]["connections"]["accepted"] == 3 + PROBES && (*r)[0]["clients"] == 3 &&
                   log->back()["n"] == (*r)[0]["log"]["lines"];
        },
        60s));

    // --json -1: the clients reply as the relay wrote it.
    const auto json_run = test_support::run({VELMORA_TOP_BIN, "--socket", relay.socket_path(), "-1", "--json"});
    ASSERT_EQ(json_run.code, 0) << json_run.err;
    std::vector<json> objects;
    for (const std::string& l : lines_of(json_run.out)) objects.push_back(json::parse(l));
    ASSERT_EQ(objects.size(), 4u) << json_run.out;
    EXPECT_EQ(objects.back(), (json{{"end", true}}));
    EXPECT_EQ(serving({objects.begin(), objects.end() - 1}).size(), 3u);

    // Both dumps: one relay object, three clients, then the newest 200 log
    // lines in order, the last of them the relay's latest.
    const std::vector<std::vector<std::string>> dumps = {
        {VELMORA_TOP_BIN, "--status", status, "--dump"},
        {VELMORA_RELAY_BIN, "--dump", "--socket", relay.socket_path()},
    };
    for (const auto& argv : dumps) {
        SCOPED_TRACE(argv[0]);
        const auto r = test_support::run(argv);
        ASSERT_EQ(r.code, 0) << r.err;
        std::vector<json> relay_objects, client_objects, log_objects;
        bool ended = false;
        for (const std::string& l : lines_of(r.out)) {
            const json j = json::parse(l);
            ASSERT_FALSE(ended) << "lines after the end";
            if (j.contains("relay")) relay_objects.push_back(j["relay"]);
            else if (j.contains("client")) client_objects.push_back(j["client"]);
            else if (j.contains("log")) log_objects.push_back(j["log"]);
            else if (j == json{{"end", true}}) ended = true;
            else ADD_FAILURE() << l;
        }
        EXPECT_TRUE(ended);
        ASSERT_EQ(relay_objects.size(), 1u);
        EXPECT_EQ(relay_objects[0]["clients"], 3);
        EXPECT_EQ(relay_objects[0]["connections"]["accepted"], 3 + PROBES);
        EXPECT_EQ(serving(client_objects).size(), 3u);
        ASSERT_EQ(log_objects.size(), 200u);
        for (size_t i = 1; i < log_objects.size(); ++i)
            EXPECT_EQ(log_objects[i]["n"].get<uint64_t>(), log_objects[i - 1]["n"].get<uint64_t>() + 1);
        // The newest line kept is the newest the relay wrote to its log.
        const uint64_t written = relay_objects[0]["log"]["lines"];
        EXPECT_EQ(log_objects.back()["n"].get<uint64_t>(), written);
        // All of them are gone lines of probes (in the order their threads
        // ended), each probe's once.
        std::set<int> serials;
        const std::string gone = "[0] gone (): cb=0 ring underruns=0 serial=";
        for (const json& l : log_objects) {
            const std::string text = l["line"];
            ASSERT_EQ(text.rfind(gone, 0), 0u) << text;
            const int serial = std::stoi(text.substr(gone.size()));
            EXPECT_TRUE(serial > 3 && serial <= 3 + PROBES) << text;
            serials.insert(serial);
        }
        EXPECT_EQ(serials.size(), log_objects.size());
    }
}

#else
TEST(VelmoraTop, NeedsTheTool) { GTEST_SKIP() << "velmora-top is not built"; }
#endif

}  // namespace
