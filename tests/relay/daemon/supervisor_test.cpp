// SPDX-License-Identifier: MIT
// The supervisor's tick, driven with the fake clock: the stall watchdog's
// rules and the settings reload by modification time.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "relay_fixture.h"
#include "reopen_wait.h"
#include "daemon/supervisor.h"

namespace {

using namespace relay_test;
using relay::relay_client;

constexpr int64_t SEC = 1000000000;

size_t count_lines(const std::string& needle) { return LogCapture::matching(needle).size(); }

std::string client_line(int id, const char* rest) { return "[" + std::to_string(id) + "] " + rest; }

void wait_reopen_idle(relay_client* c) {
    SCOPED_TRACE("reopen worker of [" + std::to_string(c->id) + "]");
    test_support::wait_reopen_idle(c->reopen);
}

size_t output_stream_count() {
    size_t n = 0;
    for (auto& s : aaudio_host::streams())
        if (s.direction == AAUDIO_DIRECTION_OUTPUT) ++n;
    return n;
}

class SupervisorTest : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        relay::runtime_settings_mtime_ns = 0;
        pthread_mutex_lock(&relay::client_list_lock);
        const bool empty = relay::client_list == nullptr;
        pthread_mutex_unlock(&relay::client_list_lock);
        ASSERT_TRUE(empty) << "a client of an earlier test is still listed";
    }
};

// ---------------------------------------------------------------------------
// Watchdog: one client on the list; every step pumps callbacks of its current
// stream at the current time, moves the clock, runs one tick and says whether
// that tick must find the stream stalled.

struct Step {
    int pumps;
    int64_t advance_ns;
    bool stalled;
};

struct WatchdogCase {
    const char* name;
    bool watchdog = true;
    uint32_t stall_ms = 0;     // 0: the hello gives none (1 s)
    bool open = true;          // false: on the list, hello handled, no stream yet
    bool closing = false;      // teardown has begun
    bool reopens_fail = false; // every reopen attempt fails: the stream stays dead
    std::vector<Step> steps;
};

std::ostream& operator<<(std::ostream& o, const WatchdogCase& c) { return o << c.name; }

const WatchdogCase watchdog_cases[] = {
    {.name = "first_look_only_takes_a_baseline",
     .steps = {{0, SEC + SEC / 2, false}, {0, SEC, true}}},
    {.name = "late_tick_only_rebaselines",
     .steps = {{0, SEC, false}, {0, 2 * SEC + 1, false}, {0, SEC, true}}},
    {.name = "tick_exactly_two_seconds_later_is_not_late",
     .steps = {{0, SEC, false}, {0, 2 * SEC, true}}},
    {.name = "progress_between_looks_is_never_a_stall",
     .steps = {{0, SEC, false}, {3, SEC, false}, {1, SEC, false}, {1, 3 * SEC / 2, false}}},
    {.name = "last_callback_younger_than_stall_ns",
     .stall_ms = 1500,
     .steps = {{0, SEC, false}, {0, SEC, false}, {0, SEC, true}}},
    {.name = "stall_ns_reached_exactly",
     .steps = {{0, SEC, false}, {0, SEC - 1, false}, {0, 1, true}}},
    {.name = "reopened_stream_needs_two_looks_again",
     .steps = {{0, SEC, false}, {0, SEC, true}, {0, SEC, false}, {0, SEC, true}}},
    {.name = "dead_stream_retried_every_stall_ns",
     .stall_ms = 2500,
     .reopens_fail = true,
     .steps = {{0, SEC, false}, {0, SEC, false}, {0, SEC, false}, {0, SEC, true},
               {0, SEC, false}, {0, SEC, false}, {0, SEC, true}}},
    {.name = "short_threshold_asks_once_per_tick",
     .stall_ms = 200,
     .reopens_fail = true,
     .steps = {{0, SEC, false}, {0, SEC, true}, {0, SEC, true}}},
    {.name = "watchdog_off",
     .watchdog = false,
     .steps = {{0, SEC, false}, {0, SEC, false}, {0, 3 * SEC, false}, {0, SEC, false}}},
    {.name = "client_without_stream_left_alone",
     .open = false,
     .steps = {{0, SEC, false}, {0, SEC, false}, {0, SEC, false}}},
    {.name = "closing_client_skipped",
     .closing = true,
     .steps = {{0, SEC, false}, {0, SEC, false}, {0, SEC, false}}},
};

class Watchdog : public SupervisorTest, public ::testing::WithParamInterface<WatchdogCase> {};

TEST_P(Watchdog, Case) {
    const WatchdogCase& wc = GetParam();
    auto h = default_hello();
    h.id = 31;
    h.stall_ms = wc.stall_ms;
    if (wc.watchdog) h.flags |= relay::HELLO_FLAG_WATCHDOG;
    relay_client* c = wc.open ? open_client(h, /*listed=*/true) : make_client(h, /*listed=*/true);
    if (wc.closing) c->closing.store(1);
    if (wc.reopens_fail) aaudio_host::fail_open(1000, AAUDIO_ERROR_NO_SERVICE);

    const std::string stalled_line = client_line(31, "reopen: data callback stalled");
    for (size_t i = 0; i < wc.steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& s = wc.steps[i];
        AAudioStream* before = c->stream.load();
        for (int p = 0; p < s.pumps; ++p) pump(id_of(before), 192);
        FakeClock::advance(s.advance_ns);
        const size_t requests = count_lines(stalled_line);
        const size_t failures = count_lines(client_line(31, "reopen failed; keeping old stream"));
        const size_t streams = output_stream_count();

        relay::supervisor_tick();
        wait_reopen_idle(c);

        ASSERT_EQ(count_lines(stalled_line), requests + (s.stalled ? 1 : 0));
        if (!s.stalled) {
            EXPECT_EQ(c->stream.load(), before);
            EXPECT_EQ(output_stream_count(), streams);
            continue;
        }
        // Whether the reopen worked or not, the stall clock starts again now.
        EXPECT_EQ(c->last_callback_ns.load(), FakeClock::now());
        if (wc.reopens_fail) {
            EXPECT_EQ(count_lines(client_line(31, "reopen failed; keeping old stream")), failures + 1);
            EXPECT_EQ(c->stream.load(), before);
        } else {
            EXPECT_EQ(output_stream_count(), streams + 1);
            EXPECT_NE(c->stream.load(), before);
            EXPECT_EQ(info_of(id_of(before)).state, aaudio_host::StreamState::closed);
        }
    }
    if (!wc.open) {
        EXPECT_EQ(c->stream.load(), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P(Supervisor, Watchdog, ::testing::ValuesIn(watchdog_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Settings reload.

class SettingsReload : public SupervisorTest {
protected:
    void SetUp() override {
        SupervisorTest::SetUp();
        char tmpl[] = "/tmp/supervisor_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = dir_ + "/relay.conf";
    }
    void TearDown() override {
        SupervisorTest::TearDown();
        std::filesystem::remove_all(dir_);
    }

    void write_file(const std::string& text) {
        FILE* f = fopen(path_.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(text.c_str(), f);
        fclose(f);
    }
    void set_mtime(int64_t sec, long nsec = 0) {
        const timespec t[2] = {{static_cast<time_t>(sec), nsec}, {static_cast<time_t>(sec), nsec}};
        ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), t, 0), 0);
    }

    std::string dir_, path_;
};

TEST_F(SettingsReload, NoPathNeverExaminesAnything) {
    relay_client* c = open_client(default_hello(), /*listed=*/true);
    AAudioStream* s = c->stream.load();
    for (int i = 0; i < 3; ++i) {
        FakeClock::advance(SEC);
        relay::supervisor_tick();
        wait_reopen_idle(c);
    }
    EXPECT_EQ(count_lines("runtime: reload"), 0u);
    EXPECT_EQ(count_lines("reopen:"), 0u);
    EXPECT_EQ(c->stream.load(), s);
    EXPECT_EQ(relay::runtime_settings_mtime_ns, 0);
}

// One sequence over the life of a settings file. Each step changes the file
// (or not) and runs a tick. A tick that finds a new time reloads the file; it
// logs the overrides only when they changed, else one verbose line, and asks
// for a reopen only of the listed clients with a stream whose settings it
// changes. Client 1 asked for no performance mode, client 2 for power saving.
TEST_F(SettingsReload, OnlyChangedSettingsReopen) {
    relay::verbose_log.store(true);
    write_file("MS=20\n");
    set_mtime(1000);
    ASSERT_TRUE(relay::runtime_settings_path_set(path_.c_str(), 255));

    auto hello = [](int id, int32_t perf = 0) {
        auto h = default_hello();
        h.id = id;
        h.perf = perf;
        return h;
    };
    relay_client* a = open_client(hello(1), /*listed=*/true);
    relay_client* b = open_client(hello(2, 2), /*listed=*/true);
    relay_client* no_stream = make_client(hello(3), /*listed=*/true);
    relay_client* closing = open_client(hello(4), /*listed=*/true);
    closing->closing.store(1);
    relay_client* unlisted = open_client(hello(5), /*listed=*/false);

    enum Tick { unexamined, same_values, reloaded };
    struct ReloadStep {
        const char* what;
        std::function<void()> change;
        Tick tick;
        const char* reload_line;  // with `reloaded`
        int32_t ms_after;
        bool a_reopens, b_reopens;
    };
    const ReloadStep steps[] = {
        {"first tick after the path was set", [] {}, reloaded, "runtime: reload ms=20 maxms=-1 perf=-1", 20, true,
         true},
        {"nothing changed", [] {}, unexamined, nullptr, 20, false, false},
        {"touched", [&] { set_mtime(2000); }, same_values, nullptr, 20, false, false},
        {"time set backwards", [&] { set_mtime(1500); }, same_values, nullptr, 20, false, false},
        {"same time set again", [&] { set_mtime(1500); }, unexamined, nullptr, 20, false, false},
        {"only the nanoseconds differ", [&] { set_mtime(1500, 1); }, same_values, nullptr, 20, false, false},
        {"the same values in other words",
         [&] {
             write_file("\nFOO=1\r\nMS=+20\r\nMAXMS=0\nPERF=7\n");
             set_mtime(1600);
         },
         same_values, nullptr, 20, false, false},
        {"a value only one client does not have yet",
         [&] {
             write_file("MS=20\nPERF=2\n");
             set_mtime(1700);
         },
         reloaded, "runtime: reload ms=20 maxms=-1 perf=2", 20, true, false},
        {"deleted", [&] { ASSERT_EQ(unlink(path_.c_str()), 0); }, unexamined, nullptr, 20, false, false},
        {"still missing", [] {}, unexamined, nullptr, 20, false, false},
        {"written again",
         [&] {
             write_file("MS=24\nPERF=2\nMAXMS=80\n");
             set_mtime(3000);
         },
         reloaded, "runtime: reload ms=24 maxms=80 perf=2", 24, true, true},
        {"replaced by something that cannot be read as a file",
         [&] {
             ASSERT_EQ(unlink(path_.c_str()), 0);
             ASSERT_EQ(mkdir(path_.c_str(), 0755), 0);
             set_mtime(4000);
         },
         same_values, nullptr, 24, false, false},
        // The overrides go, but an unset one takes nothing back from a stream.
        {"a file again, with nothing the relay knows",
         [&] {
             ASSERT_EQ(rmdir(path_.c_str()), 0);
             write_file("garbage\nMS\n=5\n");
             set_mtime(5000);
         },
         reloaded, "runtime: reload ms=-1 maxms=-1 perf=-1", -1, false, false},
    };

    for (const ReloadStep& st : steps) {
        SCOPED_TRACE(st.what);
        st.change();
        AAudioStream* a_before = a->stream.load();
        AAudioStream* b_before = b->stream.load();
        LogCapture::clear();
        FakeClock::advance(SEC);

        relay::supervisor_tick();
        for (relay_client* c : {a, b, no_stream, closing, unlisted}) wait_reopen_idle(c);

        EXPECT_EQ(count_lines("runtime: reload"), st.tick == reloaded ? 1u : 0u);
        if (st.reload_line) {
            EXPECT_TRUE(LogCapture::contains(st.reload_line)) << st.reload_line;
        }
        EXPECT_EQ(count_lines("runtime: settings file touched, values unchanged"), st.tick == same_values ? 1u : 0u);
        EXPECT_EQ(relay::runtime_overrides.ms.load(), st.ms_after);
        EXPECT_EQ(count_lines(client_line(1, "reopen: runtime config change")), st.a_reopens ? 1u : 0u);
        EXPECT_EQ(count_lines(client_line(2, "reopen: runtime config change")), st.b_reopens ? 1u : 0u);
        EXPECT_EQ(count_lines("reopen:"), size_t{st.a_reopens} + size_t{st.b_reopens})
            << "only clients 1 and 2 have a live listed stream";
        EXPECT_EQ(a->stream.load() != a_before, st.a_reopens);
        EXPECT_EQ(b->stream.load() != b_before, st.b_reopens);
    }
    // The overrides of the last load that set them went into the reopened streams.
    for (relay_client* c : {a, b}) {
        auto s = info_of(id_of(c->stream.load()));
        // 24 ms in power saving: whole 20 ms mixer bursts, at least two.
        EXPECT_EQ(s.buffer_size, 2 * 960);
        EXPECT_EQ(s.req_perf, AAUDIO_PERFORMANCE_MODE_POWER_SAVING);
        EXPECT_EQ(s.req_capacity, 80 * 48);
    }
    EXPECT_EQ(no_stream->stream.load(), nullptr);
}

}  // namespace
