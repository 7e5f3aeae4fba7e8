// SPDX-License-Identifier: MIT
// Hello names that try to forge log lines or drive a terminal: the relay's
// log, --dump and velmora-top show them escaped (\n, \t, \xHH ...), the
// status JSON keeps their bytes (nlohmann's U+FFFD for invalid UTF-8), and a
// well-behaved client beside them plays on bit-exact.
#include <map>
#include <memory>
#include <sstream>

#include "log_lines.h"
#include "pattern_client.h"
#include "relay_harness.h"
#include "status_reader.h"

namespace {

using namespace relay_process;

// One row drives one client: its position in the table picks both the client's id and its slot in
// hostile_, the name goes into the hello, and the remaining strings are what the different outputs
// must show for it.
struct HostileName {
    const char* what;
    std::string name;     // the hello's name field (at most 63 bytes)
    std::string shown;    // in the log and velmora-top's table
    std::string in_json;  // the status JSON's "name", parsed
    // FLAG_MIC makes SetUp also demand a mapped microphone ring and switch the microphone on.
    uint32_t flags = 0;
    // velmora-top's NAME when not `shown`: it has the name from the JSON,
    // where invalid UTF-8 is U+FFFD already.
    std::string in_table = {};
};

const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD

// Row 0 has to remain the one with FLAG_MIC, because the log test expects cases_[0].shown in the
// mic start and mic stop lines.
std::vector<HostileName> hostile_names() {
    std::string full, full_shown;
    // Sixty-three bytes fill the name field and each grows to four characters, so the relay has to
    // print 252 characters without cutting any off.
    for (int i = 0; i < 63; ++i) {
        full += '\x01';
        full_shown += "\\x01";
    }
    // Some literals are split, as in "\x9b" "2J", because a hex escape swallows every hex digit
    // after it and would take the 2 as well. The overlong row expects five U+FFFD: none of its
    // five bytes belongs to a well-formed sequence, so each is replaced on its own.
    return {
        // Its "mic start" line shows the name as well.
        {"newline forging a gone line", "x\nVL-Relay: [77] gone (fake): cb=0", "x\\nVL-Relay: [77] gone (fake): cb=0",
         "x\nVL-Relay: [77] gone (fake): cb=0", FLAG_MIC},
        {"clear screen, title, bell", "\x1b[2J\x1b]2;pwned\x07", "\\x1b[2J\\x1b]2;pwned\\x07",
         "\x1b[2J\x1b]2;pwned\x07"},
        {"carriage return", "cr\r[77] fake", "cr\\r[77] fake", "cr\r[77] fake"},
        {"tab", "tab\there", "tab\\there", "tab\there"},
        {"DEL", "del\x7f", "del\\x7f", "del\x7f"},
        {"C1 CSI and NEL", "c1\xc2\x9b" "2J\xc2\x85", "c1\\xc2\\x9b2J\\xc2\\x85", "c1\xc2\x9b" "2J\xc2\x85"},
        {"invalid UTF-8", "bad\xff\xfe", "bad\\xff\\xfe", "bad" + kReplacement + kReplacement, 0,
         "bad" + kReplacement + kReplacement},
        {"overlong ESC and slash", "ov\xc1\x9b\xe0\x80\xaf", "ov\\xc1\\x9b\\xe0\\x80\\xaf",
         "ov" + kReplacement + kReplacement + kReplacement + kReplacement + kReplacement, 0,
         "ov" + kReplacement + kReplacement + kReplacement + kReplacement + kReplacement},
        {"backslash", "back\\x1b", "back\\\\x1b", "back\\x1b"},
        {"the whole field, four characters a byte", full, full_shown, full},
        {"valid UTF-8 stays", "Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xb5",
         "Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xb5", "Zo\xc3\xab \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x8e\xb5"},
    };
}

// Eleven rows take the ids 10 to 20, clear of the good client's 1 and of the 77 that the forged
// lines claim.
constexpr int32_t kFirstId = 10;
constexpr uint32_t CTL_MIC_ON = 1;

// The first fault of `text` as something shown to people: a control byte
// (but the line ends), a C1 control or bytes that are not well-formed UTF-8.
// Empty when there is none.
std::string display_fault(const std::string& text) {
    // Read as unsigned: where char is signed, bytes from 0x80 up would widen to huge values and
    // break the range comparisons below.
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const unsigned b = s[i];
        // Holds i by reference, so it reports the position at the time of the call; in a
        // multi-byte sequence that is the lead byte, not the byte that broke it.
        auto at = [&](const char* what) { return std::string(what) + " at byte " + std::to_string(i); };
        if (b < 0x80) {
            if ((b < 0x20 && b != '\n') || b == 0x7f) return at("a control byte");
            ++i;
            continue;
        }
        // A length of 0 marks a continuation byte where a lead byte should stand. Checking the
        // length against n here keeps the loop below from reading past the end.
        size_t len = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 0;
        if (len == 0 || i + len > n) return at("a broken UTF-8 sequence");
        // Keeps the payload bits of the lead byte, 0x1f for two bytes and 0x0f for three. For c2
        // 9b that gives 2, and the loop then makes (2 << 6) | 0x1b = 0x9b.
        uint32_t cp = b & (0x7f >> len);
        for (size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return at("a broken UTF-8 sequence");
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // The smallest code point that needs each length, indexed by len. The bytes e0 80 af
        // decode to 0x2f, which is below 0x800, so this overlong slash is refused although its
        // continuation bytes look right.
        const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < least[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return at("ill-formed UTF-8");
        // Such a sequence is well formed and passes the checks above, yet a terminal may act on
        // U+009B as it does on ESC [.
        if (cp >= 0x80 && cp <= 0x9f) return at("a C1 control");
        i += len;
    }
    return {};
}

// Splits at newlines only, so a carriage return stays inside its line. A last line without a
// newline still counts, and an empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// SetUp leaves the good client playing and every hostile client serving at once. A test then
// inspects one kind of output and calls finish(), which must come after any check that needs the
// clients connected.
class HostileNames : public ::testing::Test {
protected:
    void SetUp() override {
        relay_ = std::make_unique<Relay>(RelayOptions{{"--log"}, {{"AAUDIO_HOST_CAPTURE", "tone:440"}}, true});
        ASSERT_TRUE(relay_->started()) << relay_->log();
        // Started, and seen to get callbacks, before any hostile hello goes out: finish() checks
        // the good client's output as number 1.
        ASSERT_TRUE(good_.start(relay_->socket_path(), 1));
        // The good client's stream is the first one the relay opened.
        ASSERT_TRUE(test_support::wait_until([&] { return good_.callbacks() > 5; }, 20s));
        for (size_t i = 0; i < cases_.size(); ++i) {
            Hello h;
            h.id = kFirstId + static_cast<int32_t>(i);
            h.name = cases_[i].name;
            h.flags = cases_[i].flags;
            ASSERT_TRUE(hostile_[i].handshake(relay_->socket_path(), h)) << cases_[i].what;
            // The microphone ring must be mapped before the control message, since the log test
            // depends on this client really becoming a consumer.
            if (h.flags & FLAG_MIC) {
                ASSERT_TRUE(hostile_[i].in.mapped()) << "the relay gave no microphone";
                ASSERT_TRUE(hostile_[i].send_control(CTL_MIC_ON));
            }
        }
        for (size_t i = 0; i < cases_.size(); ++i) {
            ASSERT_TRUE(relay_->wait_log(id_of(i) + " hello from ", 30s)) << cases_[i].what << "\n" << relay_->log();
        }
        // The ack reaches a client just before the relay marks it serving.
        ASSERT_TRUE(test_support::wait_until(
            [&] {
                auto reply = status_request(status_path(), "clients");
                // One more than the rows for the good client, so twelve with eleven rows. A
                // request without an answer counts as not yet, and wait_until asks again.
                return reply && serving(*reply).size() == cases_.size() + 1;
            },
            30s));
    }

    // Everything goes, and the good client's pattern came out whole.
    void finish() {
        // All are closed before any is waited for, so their departures overlap instead of being
        // served one by one.
        for (size_t i = 0; i < cases_.size(); ++i) hostile_[i].close();
        for (size_t i = 0; i < cases_.size(); ++i) {
            EXPECT_TRUE(relay_->wait_log(id_of(i) + " gone (", 30s)) << cases_[i].what << "\n" << relay_->log();
        }
        // Polling finished() first puts a time limit on a stalled client, which join() alone would
        // not.
        ASSERT_TRUE(test_support::wait_until([&] { return good_.finished(); }, 30s));
        good_.join();
        // Lateness of the good client itself is passed on to the pattern check, so that a gap it
        // caused is not held against the relay.
        const bool late = good_.was_late();
        good_.raw().close();
        ASSERT_TRUE(relay_->wait_log("[1] gone", 30s));
        expect_pattern_intact(*relay_, 1, late);
    }

    static std::string id_of(size_t i) { return "[" + std::to_string(kFirstId + static_cast<int>(i)) + "]"; }
    std::string status_path() const { return relay_->socket_path() + ".status"; }

    const std::vector<HostileName> cases_ = hostile_names();
    // Declared before the clients and therefore destroyed after them, which matters when a failed
    // assertion skips finish().
    std::unique_ptr<Relay> relay_;
    PatternClient good_;
    // Matched to cases_ by index, so the table must not grow beyond sixteen rows.
    RawClient hostile_[16];
};

TEST_F(HostileNames, LogShowsThemEscapedAndForgesNoLine) {
    ASSERT_LE(cases_.size(), std::size(hostile_));
    // Has to be seen before finish() closes the client that asked for the microphone, because that
    // close is what provokes the mic stop line awaited next.
    ASSERT_TRUE(relay_->wait_log("mic start (", 30s)) << relay_->log();
    finish();
    ASSERT_TRUE(relay_->wait_log("mic stop (", 30s)) << relay_->log();

    const std::string log = relay_->log();
    const std::string fault = display_fault(log);
    EXPECT_TRUE(fault.empty()) << fault << " of the relay's standard error:\n" << log;
    for (const std::string& line : lines_of(log)) {
        // rfind with position 0 matches only at the start of the line. The escaped name rightly
        // contains "[77]" further in, so a plain search would fail on correct output.
        EXPECT_NE(line.rfind("VL-Relay: [77]", 0), 0u) << "a forged line: " << line;
        EXPECT_NE(line.rfind("[77]", 0), 0u) << "a forged line: " << line;
        // Looks behind the log's own line head as well, in case a forged line carries one. A line
        // without a recognised text passes this check.
        const auto text = test_support::relay_log_text(line);
        EXPECT_FALSE(text && text->starts_with("[77]")) << "a forged line: " << line;
    }
    for (size_t i = 0; i < cases_.size(); ++i) {
        SCOPED_TRACE(cases_[i].what);
        // The ": perf=" after the name pins its end, so a name cut short or followed by extra
        // bytes does not match.
        EXPECT_NE(log.find("VL-Relay: " + id_of(i) + " hello from " + cases_[i].shown + ": perf="), std::string::npos);
        EXPECT_NE(log.find("VL-Relay: " + id_of(i) + " gone (" + cases_[i].shown + "): cb="), std::string::npos);
    }
    // The microphone's lines name the client that asked for it.
    EXPECT_NE(log.find("VL-Relay: mic start (" + cases_[0].shown + " wants it, 1 consumer(s))"), std::string::npos);
    EXPECT_NE(log.find("VL-Relay: mic stop (" + cases_[0].shown + " was the last consumer)"), std::string::npos);
}

TEST_F(HostileNames, StatusKeepsTheBytesAndDumpsShowNoControl) {
    auto reply = status_request(status_path(), "clients");
    ASSERT_TRUE(reply);
    std::map<int64_t, std::string> names;
    for (const json& c : serving(*reply)) names[c["id"].get<int64_t>()] = c["name"].get<std::string>();
    for (size_t i = 0; i < cases_.size(); ++i) {
        // Checked before the lookup, because operator[] would insert an empty name and report a
        // missing client as a wrong one.
        ASSERT_TRUE(names.count(kFirstId + static_cast<int>(i))) << cases_[i].what;
        EXPECT_EQ(names[kFirstId + static_cast<int>(i)], cases_[i].in_json) << cases_[i].what;
    }

    // Each command must print one JSON value per line, as every line goes through json::parse; a
    // stray message would throw and fail the test.
    std::vector<std::vector<std::string>> dumps = {{VELMORA_RELAY_BIN, "--dump", "--socket", relay_->socket_path()}};
#ifdef VELMORA_TOP_BIN
    dumps.push_back({VELMORA_TOP_BIN, "--status", status_path(), "--dump"});
    dumps.push_back({VELMORA_TOP_BIN, "--status", status_path(), "-1", "--json"});
#endif
    for (const auto& argv : dumps) {
        SCOPED_TRACE(argv[0] + " " + argv[1]);
        const auto r = test_support::run(argv);
        ASSERT_EQ(r.code, 0) << r.err;
        // The raw output is checked, not the parsed names: parsing turns an escaped control
        // character back into the byte that in_json expects.
        const std::string fault = display_fault(r.out);
        EXPECT_TRUE(fault.empty()) << fault << " of:\n" << r.out;
        // Still JSON with the same names; the log lines in it escaped.
        std::map<int64_t, std::string> dumped;
        for (const std::string& l : lines_of(r.out)) {
            const json j = json::parse(l);
            const json& c = j.contains("client") ? j["client"] : j;
            if (c.contains("name")) dumped[c["id"].get<int64_t>()] = c["name"].get<std::string>();
            if (j.contains("log")) {
                // Unlike a name, a log line must be free of control bytes even after parsing.
                // display_fault lets newlines through, hence the separate search for one.
                const std::string text = j["log"]["line"];
                EXPECT_TRUE(display_fault(text).empty()) << text;
                EXPECT_EQ(text.find('\n'), std::string::npos) << text;
            }
        }
        // No count() is needed here: a missing id yields an empty string, which no in_json equals.
        for (size_t i = 0; i < cases_.size(); ++i)
            EXPECT_EQ(dumped[kFirstId + static_cast<int>(i)], cases_[i].in_json) << cases_[i].what;
    }
    finish();
}

#ifdef VELMORA_TOP_BIN
TEST_F(HostileNames, TopTableShowsThemEscapedInTheNameColumn) {
    const auto r = test_support::run({VELMORA_TOP_BIN, "--socket", relay_->socket_path(), "-1"});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string fault = display_fault(r.out);
    EXPECT_TRUE(fault.empty()) << fault << " of:\n" << r.out;
    const std::vector<std::string> lines = lines_of(r.out);
    // The header, the good client and the hostile rows make thirteen lines; a newline let through
    // from a name would add another.
    ASSERT_EQ(lines.size(), 2 + cases_.size()) << r.out;
    const size_t name_column = lines[0].find("NAME");
    ASSERT_NE(name_column, std::string::npos);
    std::map<int64_t, std::string> shown;
    for (size_t i = 1; i < lines.size(); ++i) {
        std::istringstream row(lines[i]);
        uint64_t serial;
        int64_t id;
        row >> serial >> id;
        ASSERT_FALSE(row.fail()) << lines[i];
        // Every row's name starts under the header's NAME.
        ASSERT_GT(lines[i].size(), name_column) << lines[i];
        // Two blanks before the column show that no wide cell on the left has pushed the name out
        // of place.
        EXPECT_EQ(lines[i].substr(name_column - 2, 2), "  ") << lines[i];
        EXPECT_NE(lines[i][name_column], ' ') << lines[i];
        // The name is taken up to the end of the line, since names may contain spaces; this relies
        // on NAME being the last column.
        shown[id] = lines[i].substr(name_column);
    }
    for (size_t i = 0; i < cases_.size(); ++i) {
        const HostileName& c = cases_[i];
        EXPECT_EQ(shown[kFirstId + static_cast<int>(i)], c.in_table.empty() ? c.shown : c.in_table) << c.what;
    }
    finish();
}
#endif

}  // namespace
