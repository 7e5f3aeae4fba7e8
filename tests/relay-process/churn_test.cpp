// SPDX-License-Identifier: MIT
// Connect, play, disconnect, over and over: in-process clients that leave
// cleanly or mid-hello, some with the microphone on, and client processes
// (velmora-play, velmora-rec) killed with SIGKILL while they stream, all while
// output stream and capture stream errors are injected. Afterwards the relay
// holds no descriptor, mapping or thread more than before, and (in a build
// without sanitizers, whose allocators keep freed memory on purpose, and not
// under an emulator, whose translated code and per-thread state count as the
// relay's) its resident memory, less the host engine's records of closed
// streams, grew by less than 1 MiB.
//
// VELMORA_CHURN_CYCLES sets the number of cycles (default 300; scripts/churn.sh
// runs 10000) and the test prints its figures on one "churn:" line.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "relay_harness.h"
#include "target_program.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CHURN_SANITIZED 1
#else
#define CHURN_SANITIZED 0
#endif

namespace {

using namespace relay_process;

constexpr uint32_t CTL_MIC_ON = 1, CTL_MIC_OFF = 2, CTL_KEEPALIVE = 3;

using test_support::count_dir;

std::vector<std::string> maps_lines(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    std::vector<std::string> lines;
    for (std::string line; std::getline(maps, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Mappings in `after` that `before` did not have, for the failure message.
std::string new_maps(const std::vector<std::string>& before, const std::vector<std::string>& after) {
    std::vector<std::string> diff;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(diff));
    std::string text;
    for (size_t i = 0; i < diff.size() && i < 40; ++i) text += diff[i] + "\n";
    return text;
}

// Mappings are counted twice: all of them (reported), and those backed by a
// file or a memfd (compared).
struct Usage {
    size_t fds = 0, threads = 0, maps = 0, named_maps = 0, ring_maps = 0;
    long rss_kb = 0;
    bool operator==(const Usage& o) const {
        return fds == o.fds && threads == o.threads && maps == o.maps && named_maps == o.named_maps &&
               ring_maps == o.ring_maps;
    }
    std::string text() const {
        std::ostringstream s;
        s << "fds=" << fds << " threads=" << threads << " maps=" << maps << " named_maps=" << named_maps
          << " ring_maps=" << ring_maps << " rss_kb=" << rss_kb;
        return s.str();
    }
};

Usage usage_of(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    Usage u;
    u.fds = count_dir(proc + "/fd");
    u.threads = count_dir(proc + "/task");
    std::ifstream maps(proc + "/maps");
    for (std::string line; std::getline(maps, line);) {
        ++u.maps;
        // address perms offset dev inode [path]
        std::istringstream f(line);
        std::string addr, perms, off, dev, inode, path;
        f >> addr >> perms >> off >> dev >> inode >> path;
        if (!path.empty() && path[0] != '[') ++u.named_maps;
        if (line.find("vl_ring") != std::string::npos) ++u.ring_maps;
    }
    std::ifstream status(proc + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) u.rss_kb = std::strtol(line.c_str() + 6, nullptr, 10);
    return u;
}

// The usage once it has held still for half a second (worker threads end just
// after their teardown line).
bool settled_usage(pid_t pid, Usage* out, std::chrono::milliseconds timeout = 60s) {
    Usage last = usage_of(pid);
    auto since = std::chrono::steady_clock::now();
    return test_support::wait_until(
        [&] {
            Usage u = usage_of(pid);
            if (!(u == last)) {
                last = u;
                since = std::chrono::steady_clock::now();
                return false;
            }
            *out = u;
            return std::chrono::steady_clock::now() - since > 500ms;
        },
        timeout, 20ms);
}

// The host AAudio engine never frees the record of a stream it opened (its
// misuse checks find closed handles by it): about a 440-byte record, its
// malloc header and two list slots. The relay's own growth is what is left of
// the RSS growth after these; the real AAudio keeps no such record.
constexpr long ENGINE_RECORD_BYTES = 480;

long engine_streams_opened(const Relay& relay) {
    for (auto& line : relay.control("stats")) {
        auto at = line.find("opened=");
        if (at != std::string::npos) return std::strtol(line.c_str() + at + 7, nullptr, 10);
    }
    return -1;
}

int cycles_wanted() {
    const char* v = std::getenv("VELMORA_CHURN_CYCLES");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : 300;
}

// One in-process cycle; false when a handshake that should succeed did not.
bool raw_cycle(const std::string& socket, int id, std::mt19937& rng) {
    RawClient c;
    Hello h;
    h.id = id;
    h.name = "churn";
    const unsigned kind = rng() % 8;
    if (kind == 0) {  // leaves in the middle of its hello
        if (c.connect(socket)) c.send(std::vector<uint8_t>(1 + rng() % 300, 0x31));
        return true;
    }
    h.flags = (rng() % 32) | (kind <= 3 ? FLAG_MIC : 0);
    if (!c.handshake(socket, h)) return false;
    if (kind <= 3 && c.in.mapped()) c.send_control(CTL_MIC_ON);
    std::vector<float> frames(2 * 480, 0.25f);
    const int writes = static_cast<int>(rng() % 6);
    for (int k = 0; k < writes; ++k) {
        if (c.out.fill() < 4000) c.out.write(frames.data(), 480);
        c.send_control(kind == 2 && k == 1 ? CTL_MIC_OFF : CTL_KEEPALIVE);
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 6));
    }
    return true;  // closing without CTL_MIC_OFF: the teardown counts it out
}

TEST(Churn, ResourcesBackToBaselineAfterClientsComeGoAndDie) {
#if !defined(VELMORA_PLAY_BIN) || !defined(VELMORA_REC_BIN)
    GTEST_SKIP() << "velmora-play and velmora-rec are not built";
#endif
    const int cycles = cycles_wanted();
    // glibc gives each thread that finds the other arenas locked a new one (up
    // to 8 per core) and keeps it for good: capped, the figures show the
    // relay's memory rather than how many of its threads once met in malloc.
    Relay relay{RelayOptions{{}, {{"AAUDIO_HOST_CAPTURE", "tone:440"}, {"MALLOC_ARENA_MAX", "2"}}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const pid_t pid = relay.process().pid();
    const std::string socket = relay.socket_path();

    // Warm-up: the shared capture stream opened and run once (it stays open,
    // with its engine thread parked, for the relay's life), the engine's error
    // thread up, and a round of concurrent clients so the allocator's arenas
    // and the thread stack cache exist in the baseline too.
    auto run_capture_once = [&] {
        RawClient c;
        Hello h;
        h.flags = FLAG_MIC;
        h.id = 9999;
        ASSERT_TRUE(c.handshake(socket, h));
        ASSERT_TRUE(c.in.mapped()) << "no microphone";
        ASSERT_TRUE(c.send_control(CTL_MIC_ON));
        const uint32_t from = c.in.u32(ClientRing::CALLBACKS);
        ASSERT_TRUE(test_support::wait_until([&] { return c.in.u32(ClientRing::CALLBACKS) - from > 2; }, 20s));
        ASSERT_TRUE(c.send_control(CTL_MIC_OFF));
    };
    run_capture_once();
    {
        // On the capture stream, which stays open (the output stream of the
        // client above may be closing): the engine's error thread is then part
        // of the baseline.
        std::string capture;
        for (auto& s : engine_streams(relay))
            if (s["dir"] == "input") capture = s["id"];
        ASSERT_FALSE(capture.empty());
        const auto reply = relay.control("error " + capture + " -898");  // ignored by the relay
        ASSERT_FALSE(reply.empty());
        ASSERT_EQ(reply.back(), "ok");
    }
    {
        std::vector<std::thread> warm;
        for (int w = 0; w < 4; ++w)
            warm.emplace_back([&, w] {
                std::mt19937 rng(1000 + w);
                for (int i = 0; i < 25; ++i) raw_cycle(socket, 9000 + i, rng);
            });
        for (auto& t : warm) t.join();
    }
    // Every record gone, the capture stream stopped.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            for (auto& s : engine_streams(relay))
                if (s["dir"] == "output" || s["state"] == "started") return false;
            return true;
        },
        60s));
    Usage base;
    ASSERT_TRUE(settled_usage(pid, &base));
    ASSERT_EQ(base.ring_maps, 0u);
    const std::vector<std::string> base_maps = maps_lines(pid);
    const long opened_before = engine_streams_opened(relay);
    ASSERT_GE(opened_before, 0);
    const std::string capture_before = [&] {
        std::string id = "none";
        for (auto& s : engine_streams(relay))
            if (s["dir"] == "input") id = s["id"];
        return id;
    }();

    // Cycles are claimed from one counter; the spawner takes every fifth one
    // as a killed child process, the workers the rest.
    std::atomic<int> next{0}, raw_failed{0}, killed{0}, raw_done{0}, errors{0};
    std::atomic<bool> done{false};
    const auto t0 = std::chrono::steady_clock::now();

    std::thread chaos([&] {
        std::mt19937 rng(7);
        int round = 0;
        while (!done.load()) {
            auto streams = engine_streams(relay);
            std::vector<std::map<std::string, std::string>> out, in;
            for (auto& s : streams) {
                if (s["state"] == "closed") continue;
                (s["dir"] == "output" ? out : in).push_back(s);
            }
            if (!out.empty()) {
                static const char* codes[] = {"-899", "-895", "-892", "-885", "-898"};
                relay.control("error " + out[rng() % out.size()]["id"] + " " + codes[rng() % 5]);
                errors.fetch_add(1);
            }
            // Now and then the capture stream is disconnected: the relay reopens it.
            if (++round % 25 == 0 && !in.empty()) {
                relay.control("error " + in.back()["id"] + " -899");
                errors.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
    });

    std::vector<std::thread> pool;
    for (int w = 0; w < 4; ++w) {
        pool.emplace_back([&, w] {
            std::mt19937 rng(100 + w);
            for (int i; (i = next.fetch_add(1)) < cycles;) {
                if (i % 5 == 0) {
                    // Handed to the spawner; keep the counter moving.
                    continue;
                }
                if (!raw_cycle(socket, i, rng)) raw_failed.fetch_add(1);
                raw_done.fetch_add(1);
            }
        });
    }

    // Killed children (this thread only: Process is not thread-safe).
    std::mt19937 rng(3);
    int kills_wanted = (cycles + 4) / 5;
    int child_failed = 0;
    std::string child_err;
    for (int k = 0; k < kills_wanted; ++k) {
        test_support::Process child;
        const bool rec = k % 2 == 1;  // velmora-rec turns the microphone on
        std::vector<std::string> argv;
        std::string wav = relay.dir().file("rec.wav");
#if defined(VELMORA_PLAY_BIN) && defined(VELMORA_REC_BIN)
        if (rec) {
            argv = {VELMORA_REC_BIN, "--socket", socket, "--seconds", "60", "--id", std::to_string(50000 + k), wav};
        } else {
            argv = {VELMORA_PLAY_BIN, "--socket", socket, "--tone", "--seconds", "60", "--id",
                    std::to_string(50000 + k)};
            if (rng() % 2) argv.push_back("--mic");
            if (rng() % 2) argv.push_back("--adaptive");
        }
#endif
        ASSERT_TRUE(child.start(argv, {}, relay.dir().path()));
        const char* ready = rec ? "velmora-rec: recording" : "velmora-play: served";
        if (!child.wait_stderr_contains(ready, 30s)) {
            ++child_failed;
            child_err = child.stderr_text();
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 40));  // somewhere mid-stream
        }
        child.signal(SIGKILL);
        child.wait(30s);
        killed.fetch_add(1);
        unlink(wav.c_str());
    }
    for (auto& t : pool) t.join();
    done.store(true);
    chaos.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

    EXPECT_EQ(raw_failed.load(), 0) << "handshakes refused";
    EXPECT_EQ(child_failed, 0) << child_err;

    // No output stream left, the capture stream stopped; then run capture once
    // more, so that a capture stream replaced by a reopen has its parked
    // thread like the one in the baseline.
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            for (auto& s : engine_streams(relay))
                if (s["dir"] == "output" || s["state"] == "started") return false;
            return true;
        },
        60s));
    run_capture_once();
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            for (auto& s : engine_streams(relay))
                if (s["dir"] == "output" || s["state"] == "started") return false;
            return true;
        },
        60s));
    Usage after;
    ASSERT_TRUE(settled_usage(pid, &after));
    auto capture_id = [&] {
        std::string id = "none";
        for (auto& s : engine_streams(relay))
            if (s["dir"] == "input") id = s["id"];
        return id;
    };
    const std::string capture_after = capture_id();
    const long rss_growth_kb = after.rss_kb - base.rss_kb;
    const long opened = engine_streams_opened(relay) - opened_before;
    const long relay_growth_kb = rss_growth_kb - opened * ENGINE_RECORD_BYTES / 1024;
    std::printf("churn: %d cycles (%d in process, %d killed children) in %.1f s, %d errors injected, %ld streams "
                "opened, capture stream %s then %s; before %s; after %s; rss growth %ld kB, %ld kB without the "
                "engine's stream records\n",
                cycles, raw_done.load(), killed.load(), seconds, errors.load(), opened, capture_before.c_str(),
                capture_after.c_str(), base.text().c_str(),
                after.text().c_str(), rss_growth_kb, relay_growth_kb);
    RecordProperty("rss_growth_kb", static_cast<int>(rss_growth_kb));
    RecordProperty("relay_rss_growth_kb", static_cast<int>(relay_growth_kb));

    EXPECT_EQ(after.fds, base.fds);
    EXPECT_EQ(after.threads, base.threads);
    EXPECT_EQ(after.ring_maps, 0u);
    // The relay maps nothing but rings (memfds); anonymous mappings belong to
    // the allocator and the thread stack cache, whose touched pages the RSS
    // figure covers.
    EXPECT_EQ(after.named_maps, base.named_maps) << new_maps(base_maps, maps_lines(pid));
    if (!CHURN_SANITIZED && !test_support::runs_under_emulator()) {
        EXPECT_LT(relay_growth_kb, 1024) << "resident memory grew";
    }
    auto stats = relay.control("stats");
    ASSERT_FALSE(stats.empty());
    EXPECT_NE(stats.back().find("misuse=0"), std::string::npos) << stats.back();

    RawClient last;
    EXPECT_TRUE(last.handshake(socket, Hello{}));
}

}  // namespace
