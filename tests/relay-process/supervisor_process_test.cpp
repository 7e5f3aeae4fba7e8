// SPDX-License-Identifier: MIT
// The supervisor in the real relay: a settings file reload reopens the live
// streams whose settings it changes, with the new overrides, and nothing when
// only the file's time changed; the stall watchdog replaces a stream whose
// callbacks stopped, with the client's audio going on in the new stream.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <string_view>
#include <thread>

#include "log_lines.h"
#include "pattern.h"
#include "pattern_client.h"
#include "relay_harness.h"
#include "status_reader.h"

namespace {

using namespace relay_process;
using test_support::wait_until;

// A log line's text with its tag in front, as in every line of the log
// (log_lines.h): matches that line whatever its date, and no other.
std::string logged(const std::string& line) { return "VL-Relay: " + line; }
std::string about(int id, const std::string& rest) { return logged("[" + std::to_string(id) + "] " + rest); }

size_t count_from(const std::string& text, size_t from, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle, from); p != std::string::npos; p = text.find(needle, p + needle.size())) ++n;
    return n;
}

using test_support::relay_log_lines_with;

// The first line at or after `from` that contains `needle`; empty when none.
std::string line_from(const std::string& text, size_t from, const std::string& needle) {
    size_t p = text.find(needle, from);
    if (p == std::string::npos) return {};
    size_t begin = text.rfind('\n', p);
    begin = begin == std::string::npos ? 0 : begin + 1;
    size_t end = text.find('\n', p);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

bool wait_log_from(Relay& r, size_t from, const std::string& needle, std::chrono::milliseconds timeout = 20s) {
    return r.process().wait_stderr([&](const std::string& t) { return t.find(needle, from) != std::string::npos; },
                                   timeout);
}

std::vector<std::map<std::string, std::string>> outputs(const Relay& r) {
    std::vector<std::map<std::string, std::string>> out;
    for (auto& s : engine_streams(r))
        if (s["dir"] == "output") out.push_back(s);
    return out;
}

// The newest started output stream whose capacity is `capacity`; 0 when none.
int stream_with_capacity(const Relay& r, int capacity) {
    int id = 0;
    for (auto& s : outputs(r))
        if (s["state"] == "started" && std::stoi(s["capacity"]) == capacity) id = std::max(id, std::stoi(s["id"]));
    return id;
}

long callbacks_of(const Relay& r, int stream_id) {
    for (auto& s : outputs(r))
        if (std::stoi(s["id"]) == stream_id) return std::stol(s["callbacks"]);
    return -1;
}

// No reopen in flight: each client's every reopen has been carried out and the
// engine holds exactly one output stream per client.
bool settle(Relay& r, const std::vector<int>& ids) {
    return wait_until(
        [&] {
            const std::string t = r.log();
            for (int id : ids)
                if (count_from(t, 0, about(id, "reopened output")) < count_from(t, 0, about(id, "reopen:"))) return false;
            auto outs = outputs(r);
            if (outs.size() != ids.size()) return false;
            for (auto& s : outs)
                if (s["state"] != "started") return false;
            return true;
        },
        30s);
}

void write_file(const std::string& path, const std::string& text) {
    std::ofstream f(path, std::ios::trunc);
    f << text;
}

// Distinct explicit times, so a change never hides in the file system's clock granularity.
void set_mtime(const std::string& path, int64_t sec) {
    const timespec t[2] = {{static_cast<time_t>(sec), 0}, {static_cast<time_t>(sec), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), t, 0), 0) << path;
}

// Puts a new file with `text` and that time in place in one step: a tick
// never sees it half written or with a time of the write's own.
void replace_file(const std::string& path, const std::string& text, int64_t sec) {
    const std::string fresh = path + ".new";
    write_file(fresh, text);
    set_mtime(fresh, sec);
    ASSERT_EQ(rename(fresh.c_str(), path.c_str()), 0) << path;
}

// Keeps a client's out ring topped up with the pattern until stopped.
class Feeder {
public:
    explicit Feeder(RawClient& c) : c_(c), thread_([this] { run(); }) {}
    ~Feeder() { stop(); }
    void stop() {
        if (!stop_.exchange(true)) thread_.join();
    }

private:
    void run() {
        PatternWriter writer;
        while (!stop_.load()) {
            writer.top_up(c_.out, 2400);  // 50 ms: room for a loaded machine
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    RawClient& c_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Non-silent frames of a WAV: each must be a pattern frame and they must run
// on without a gap. Gives the first and last index.
::testing::AssertionResult pattern_run(const std::string& wav, int64_t* first, int64_t* last, size_t* frames) {
    std::vector<float> s;
    int channels = 0, rate = 0;
    if (!test_support::read_wav(wav, &s, &channels, &rate)) return ::testing::AssertionFailure() << "cannot read " << wav;
    if (channels != 2) return ::testing::AssertionFailure() << wav << ": " << channels << " channels";
    *first = *last = -1;
    *frames = 0;
    for (size_t f = 0; f + 1 < s.size(); f += 2) {
        if (s[f] == 0.0f && s[f + 1] == 0.0f) continue;
        const int64_t k = pattern_index(&s[f]);
        if (k < 0) return ::testing::AssertionFailure() << wav << ": frame " << f / 2 << " is not the client's";
        if (*last >= 0 && k != *last + 1)
            return ::testing::AssertionFailure() << wav << ": frame " << k << " follows " << *last;
        if (*first < 0) *first = k;
        *last = k;
        ++*frames;
    }
    return ::testing::AssertionSuccess();
}

// The verbose line of a reload tick whose file gave the overrides it had.
constexpr const char* UNCHANGED = "runtime: settings file touched, values unchanged";

RelayOptions logging_relay() { return RelayOptions{{"--log"}, {{"AAUDIO_HOST_BURST", "192"}}, true}; }

// Makes the supervisor prove it has ticked since `from`: stalls the stream of
// a watchdog client and waits for the verdict (two ticks at the most).
void witness_ticks(Relay& r, int client_id, int stream_id, size_t from) {
    ASSERT_EQ(r.control("stall " + std::to_string(stream_id) + " 8000").back(), "ok");
    ASSERT_TRUE(wait_log_from(r, from, about(client_id, "reopen: data callback stalled"))) << r.log();
}

TEST(SupervisorProcess, SettingsFileChangesReopenEveryLiveStream) {
    Relay relay{logging_relay()};
    ASSERT_TRUE(relay.started()) << relay.log();
    const std::string conf = relay.dir().file("relay.conf");
    write_file(conf, "MS=20\n");
    set_mtime(conf, 1700000000);

    RawClient a, b;
    Hello ha;
    ha.id = 1;
    ha.perf = 1;  // low latency: the fast path's bursts
    ha.flags = FLAG_WATCHDOG;
    ha.maxms = 80;  // capacity 3840: tells its stream apart in the engine
    ha.settings_path = conf;
    ASSERT_TRUE(a.handshake(relay.socket_path(), ha)) << relay.log();
    // The hello loaded the file: the first tick after it finds its time new
    // but its values those of the stream just opened.
    ASSERT_TRUE(relay.wait_log(logged(UNCHANGED))) << relay.log();
    ASSERT_TRUE(relay.wait_log(about(1, "open: buffer 960 frames (20 ms)"))) << relay.log();
    ASSERT_TRUE(settle(relay, {1})) << relay.log();

    Hello hb;
    hb.id = 2;
    hb.perf = 1;
    hb.maxms = 90;
    ASSERT_TRUE(b.handshake(relay.socket_path(), hb)) << relay.log();
    ASSERT_TRUE(settle(relay, {1, 2})) << relay.log();

    {
        SCOPED_TRACE("rewritten with new overrides");
        const size_t mark = relay.log().size();
        write_file(conf, "MS=40\nPERF=2\n");
        set_mtime(conf, 1700000200);
        ASSERT_TRUE(wait_log_from(relay, mark, logged("runtime: reload ms=40 maxms=-1 perf=2"))) << relay.log();
        for (int id : {1, 2}) {
            ASSERT_TRUE(wait_log_from(relay, mark, about(id, "open: buffer 1920 frames (40 ms)"))) << relay.log();
            const std::string open = line_from(relay.log(), mark, about(id, "open: buffer 1920 frames (40 ms)"));
            EXPECT_NE(open.find(" perf 11 "), std::string::npos) << open;
        }
        ASSERT_TRUE(settle(relay, {1, 2})) << relay.log();
        for (auto& s : outputs(relay)) {
            EXPECT_EQ(s["buffer"], "1920");
            EXPECT_EQ(s["perf"], "11");
        }
    }
    {
        SCOPED_TRACE("deleted");
        const size_t mark = relay.log().size();
        ASSERT_EQ(unlink(conf.c_str()), 0);
        const int a_stream = stream_with_capacity(relay, 3840);
        ASSERT_NE(a_stream, 0);
        witness_ticks(relay, 1, a_stream, mark);
        EXPECT_EQ(count_from(relay.log(), mark, "runtime: reload"), 0u) << relay.log();
        EXPECT_EQ(count_from(relay.log(), mark, about(2, "reopen:")), 0u) << relay.log();
        // The overrides stay as the last load left them.
        EXPECT_TRUE(wait_log_from(relay, mark, about(1, "open: buffer 1920 frames (40 ms)"))) << relay.log();
        ASSERT_TRUE(settle(relay, {1, 2})) << relay.log();
    }
    {
        SCOPED_TRACE("written again");
        const size_t mark = relay.log().size();
        write_file(conf, "MS=20\n");
        set_mtime(conf, 1700000300);
        ASSERT_TRUE(wait_log_from(relay, mark, logged("runtime: reload ms=20 maxms=-1 perf=-1"))) << relay.log();
        // PERF=2, once applied, stays: in power saving 20 ms are one mixer
        // burst, and the path holds two.
        for (int id : {1, 2}) {
            EXPECT_TRUE(wait_log_from(relay, mark, about(id, "open: buffer 1920 frames (40 ms) burst 960")))
                << relay.log();
        }
    }
}

// The status socket's reopens counter of the serving client with this hello id; -1 when none.
int64_t reopens_of(const Relay& r, int id) {
    auto reply = status_request(r.socket_path() + ".status", "clients");
    if (!reply) return -1;
    for (const json& c : serving(*reply))
        if (c.value("id", -1) == id) return c.value("reopens", int64_t{-1});
    return -1;
}

std::set<int> started_output_ids(const Relay& r) {
    std::set<int> ids;
    for (auto& s : outputs(r))
        if (s["state"] == "started") ids.insert(std::stoi(s["id"]));
    return ids;
}

// A touch loop and rewrites that say the same in other words reopen nothing;
// one real change reopens each client once. Both clients play the pattern
// throughout, and it comes out bit-exact across the one replacement.
TEST(SupervisorProcess, OnlyAChangedValueReopensAStream) {
    Relay relay{logging_relay()};
    ASSERT_TRUE(relay.started()) << relay.log();
    const std::string conf = relay.dir().file("relay.conf");
    write_file(conf, "MS=20\nPERF=1\n");
    int64_t mtime = 1700000000;
    set_mtime(conf, mtime);

    // Capacities 3840 and 4608 tell the two clients' streams apart.
    Hello ha = PatternClient::hello_of(1);
    ha.maxms = 80;
    ha.settings_path = conf;
    Hello hb = PatternClient::hello_of(2);
    hb.maxms = 96;
    hb.perf = 2;  // the file's PERF=1 overrides it all the same
    PatternClient a, b;
    ASSERT_TRUE(a.start_until_finish(relay.socket_path(), ha)) << relay.log();
    ASSERT_TRUE(b.start_until_finish(relay.socket_path(), hb)) << relay.log();
    ASSERT_TRUE(settle(relay, {1, 2})) << relay.log();
    const int a_old = stream_with_capacity(relay, 3840), b_old = stream_with_capacity(relay, 4608);
    ASSERT_NE(a_old, 0);
    ASSERT_NE(b_old, 0);
    const std::set<int> before = started_output_ids(relay);

    struct SameValues {
        const char* what;
        const char* text;  // nullptr: only the time changes
    };
    const SameValues same[] = {
        {"first tick after the hello", nullptr},
        {"touched", nullptr},
        {"touched again", nullptr},
        {"touched a third time", nullptr},
        {"keys in the other order", "PERF=1\nMS=20\n"},
        {"blank lines, CRLF, signs, spaces after '='", "\n\nMS=+20\r\n\nPERF= 1 \n"},
        {"unknown keys and a MAXMS that sets nothing", "VOLUME=7\nMAXMS=0\nPERF=1\nMS=20\n# MS=40\n"},
        {"touched once more", nullptr},
    };
    for (const SameValues& st : same) {
        SCOPED_TRACE(st.what);
        // The first tick needs no help (the hello's load left the stamp unset)
        // and may have come already.
        const bool first = &st == &same[0];
        // A reload tick says so in one line or the other.
        auto reload_ticks = [&] {
            return relay_log_lines_with(relay.log(), UNCHANGED) + relay_log_lines_with(relay.log(), "runtime: reload");
        };
        const size_t ticks = first ? 0 : reload_ticks();
        if (st.text) {
            replace_file(conf, st.text, ++mtime);
        } else if (!first) {
            set_mtime(conf, ++mtime);
        }
        ASSERT_TRUE(wait_until([&] { return reload_ticks() > ticks; }, 30s)) << relay.log();
        EXPECT_EQ(reload_ticks(), ticks + 1) << "one line a touch";
        EXPECT_EQ(relay_log_lines_with(relay.log(), "reopen:"), 0u) << relay.log();
        EXPECT_EQ(relay_log_lines_with(relay.log(), "runtime: reload"), 0u) << relay.log();
        EXPECT_EQ(reopens_of(relay, 1), 0);
        EXPECT_EQ(reopens_of(relay, 2), 0);
        EXPECT_EQ(started_output_ids(relay), before);
        EXPECT_EQ(outputs(relay).size(), 2u);
    }
    ASSERT_TRUE(a.played_more(4800)) << relay.log();

    {
        SCOPED_TRACE("a real change");
        replace_file(conf, "PERF=1\nMS=40\n", ++mtime);
        ASSERT_TRUE(relay.wait_log(logged("runtime: reload ms=40 maxms=-1 perf=1"))) << relay.log();
        for (int id : {1, 2}) {
            ASSERT_TRUE(relay.wait_log(about(id, "open: buffer 1920 frames (40 ms)"))) << relay.log();
            EXPECT_EQ(count_from(relay.log(), 0, about(id, "reopen: runtime config change")), 1u) << relay.log();
        }
        ASSERT_TRUE(settle(relay, {1, 2})) << relay.log();
        EXPECT_EQ(relay_log_lines_with(relay.log(), "reopen:"), 2u) << relay.log();
        EXPECT_EQ(reopens_of(relay, 1), 1);
        EXPECT_EQ(reopens_of(relay, 2), 1);
        const std::set<int> after = started_output_ids(relay);
        EXPECT_EQ(after.size(), 2u);
        for (int id : after) EXPECT_EQ(before.count(id), 0u) << "stream " << id << " is one of the old ones";
    }
    ASSERT_TRUE(a.played_more(4800)) << relay.log();
    const int a_new = stream_with_capacity(relay, 3840), b_new = stream_with_capacity(relay, 4608);
    ASSERT_GT(a_new, a_old);
    ASSERT_GT(b_new, b_old);

    ASSERT_TRUE(a.finish()) << relay.log();
    ASSERT_TRUE(b.finish()) << relay.log();
    for (int id : {1, 2}) ASSERT_TRUE(relay.wait_log(about(id, "gone"))) << relay.log();
    ASSERT_TRUE(wait_until([&] { return outputs(relay).empty(); }, 30s)) << relay.log();

    struct Played {
        int id, old_stream, new_stream;
        uint32_t written;
    };
    for (const Played& p : {Played{1, a_old, a_new, a.written()}, Played{2, b_old, b_new, b.written()}}) {
        SCOPED_TRACE("client " + std::to_string(p.id));
        int64_t old_first, old_last, new_first, new_last;
        size_t old_frames, new_frames;
        ASSERT_TRUE(pattern_run(relay.wav(p.old_stream), &old_first, &old_last, &old_frames));
        ASSERT_TRUE(pattern_run(relay.wav(p.new_stream), &new_first, &new_last, &new_frames));
        EXPECT_EQ(old_first, 0);
        EXPECT_EQ(new_first, old_last + 1) << "the new stream goes on where the old one stopped";
        EXPECT_EQ(new_last + 1, static_cast<int64_t>(p.written)) << "every frame written was played";
    }
}

TEST(SupervisorProcess, WithoutSettingsPathNothingIsEverReloaded) {
    Relay relay{logging_relay()};
    ASSERT_TRUE(relay.started()) << relay.log();
    RawClient c;
    Hello h;
    h.id = 1;
    h.flags = FLAG_WATCHDOG;
    ASSERT_TRUE(c.handshake(relay.socket_path(), h)) << relay.log();
    ASSERT_TRUE(settle(relay, {1})) << relay.log();
    const int stream = outputs(relay).empty() ? 0 : std::stoi(outputs(relay)[0]["id"]);
    ASSERT_NE(stream, 0);
    witness_ticks(relay, 1, stream, 0);

    EXPECT_EQ(count_from(relay.log(), 0, "runtime: reload"), 0u) << relay.log();
    EXPECT_EQ(count_from(relay.log(), 0, "runtime config change"), 0u) << relay.log();
}

TEST(SupervisorProcess, StalledStreamOfAWatchdogClientIsReplacedAndItsAudioGoesOn) {
    Relay relay{logging_relay()};
    ASSERT_TRUE(relay.started()) << relay.log();
    RawClient w, n;
    Hello hw;
    hw.id = 1;
    hw.flags = FLAG_WATCHDOG;
    hw.maxms = 80;  // capacity 3840
    Hello hn;
    hn.id = 2;
    hn.maxms = 90;
    ASSERT_TRUE(w.handshake(relay.socket_path(), hw)) << relay.log();
    ASSERT_TRUE(n.handshake(relay.socket_path(), hn)) << relay.log();
    Feeder feed(w);

    const int w_old = stream_with_capacity(relay, 3840);
    int n_stream = 0;
    for (auto& s : outputs(relay))
        if (std::stoi(s["id"]) != w_old) n_stream = std::stoi(s["id"]);
    ASSERT_NE(w_old, 0);
    ASSERT_NE(n_stream, 0);
    // Let the watchdog take its baseline on a running stream first.
    ASSERT_TRUE(wait_until([&] { return w.out.u32(ClientRing::CALLBACKS) > 50; }, 20s));

    // Both stop at the same moment; only the watchdog client is helped. The
    // verdict can only come while the stall lasts: a stream that plays again
    // makes progress.
    ASSERT_EQ(relay.control("stall " + std::to_string(w_old) + " 8000").back(), "ok");
    ASSERT_EQ(relay.control("stall " + std::to_string(n_stream) + " 8000").back(), "ok");
    const long n_callbacks_at_stall = callbacks_of(relay, n_stream);
    ASSERT_TRUE(relay.wait_log(about(1, "reopen: data callback stalled"))) << relay.log();
    ASSERT_TRUE(relay.wait_log(about(1, "reopened output"))) << relay.log();

    int w_new = 0;
    ASSERT_TRUE(wait_until(
        [&] {
            w_new = stream_with_capacity(relay, 3840);
            return w_new > w_old && callbacks_of(relay, w_new) > 100;
        },
        20s))
        << relay.log();

    // The other client's stream plays again after its stall, untouched.
    ASSERT_TRUE(wait_until([&] { return callbacks_of(relay, n_stream) > n_callbacks_at_stall + 50; }, 30s))
        << relay.log();
    EXPECT_EQ(count_from(relay.log(), 0, about(2, "reopen")), 0u) << relay.log();

    feed.stop();
    ASSERT_TRUE(wait_until([&] { return w.out.fill() == 0; }, 20s));
    w.close();
    ASSERT_TRUE(relay.wait_log(about(1, "gone"))) << relay.log();

    int64_t old_first, old_last, new_first, new_last;
    size_t old_frames, new_frames;
    ASSERT_TRUE(pattern_run(relay.wav(w_old), &old_first, &old_last, &old_frames));
    ASSERT_TRUE(pattern_run(relay.wav(w_new), &new_first, &new_last, &new_frames));
    EXPECT_EQ(old_first, 0);
    EXPECT_EQ(new_first, old_last + 1) << "the new stream goes on where the stalled one stopped";
    EXPECT_GE(new_frames, 4800u);
}

// The supervisor walks the list while clients connect and leave and their
// streams are reopened by reloads, stalls and errors at the same time. The
// relay (sanitized builds included) must come through without a report.
TEST(SupervisorProcess, WalkRunsAgainstClientsComingGoingAndReopening) {
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const std::string conf = relay.dir().file("relay.conf");
    write_file(conf, "MS=20\n");

    std::atomic<bool> done{false};
    std::atomic<int> served{0};
    std::thread toucher([&] {
        for (int64_t t = 1700000000; !done.load(); t += 1) {
            // Only a value that changes reopens the streams.
            replace_file(conf, t % 2 ? "MS=24\n" : "MS=20\n", t);
            // A reload reopens every stream, and a fresh stream needs two looks
            // before a stall verdict: leave the watchdog a few ticks in between.
            std::this_thread::sleep_for(std::chrono::milliseconds(2500));
        }
    });
    std::thread chaos([&] {
        std::mt19937 rng(11);
        while (!done.load()) {
            auto outs = outputs(relay);
            if (!outs.empty()) {
                auto& s = outs[rng() % outs.size()];
                if (rng() % 3 == 0)
                    relay.control("error " + s["id"] + " -899");
                else
                    relay.control("stall " + s["id"] + " " + std::to_string(1200 + rng() % 1500));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + rng() % 100));
        }
    });
    std::vector<std::thread> pool;
    for (int t = 0; t < 6; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(200 + t);
            std::vector<float> frames(2 * 480, 0.25f);
            for (int i = 0; !done.load(); ++i) {
                RawClient c;
                Hello h;
                h.id = t * 10000 + i;
                h.flags = (rng() % 4 != 0 ? FLAG_WATCHDOG : 0) | (rng() % 2 ? FLAG_ADAPTIVE : 0);
                h.stall_ms = rng() % 2 ? 0 : 300;
                h.settings_path = conf;
                if (rng() % 8 == 0) {  // gone before its hello was handled
                    if (c.connect(relay.socket_path())) c.send(std::vector<uint8_t>(50, 0));
                    continue;
                }
                if (!c.handshake(relay.socket_path(), h)) continue;
                served.fetch_add(1);
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(rng() % 2500);
                while (std::chrono::steady_clock::now() < until) {
                    if (c.out.fill() < 2400) c.out.write(frames.data(), 480);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
    }

    // Enough ticks with reloads and with stall verdicts among the churn.
    const bool enough = wait_until(
        [&] {
            const std::string t = relay.log();
            return relay_log_lines_with(t, "runtime: reload") >= 4 &&
                   relay_log_lines_with(t, "reopen: data callback stalled") >= 3 && served.load() >= 30;
        },
        120s, std::chrono::milliseconds(100));
    done.store(true);
    for (auto& t : pool) t.join();
    chaos.join();
    toucher.join();
    EXPECT_TRUE(enough) << "served " << served.load() << ", reloads "
                        << relay_log_lines_with(relay.log(), "runtime: reload") << ", stall verdicts "
                        << relay_log_lines_with(relay.log(), "reopen: data callback stalled");

    EXPECT_TRUE(wait_until([&] { return outputs(relay).empty(); }, 60s)) << relay.log();
    RawClient last;
    EXPECT_TRUE(last.handshake(relay.socket_path(), Hello{})) << relay.log();
}

}  // namespace
