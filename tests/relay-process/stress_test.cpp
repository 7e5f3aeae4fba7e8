// SPDX-License-Identifier: MIT
// Many clients connecting and leaving while stream errors are injected: the
// relay keeps serving, and afterwards holds no descriptor, ring mapping,
// stream or thread more than before.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <thread>

#include "relay_harness.h"

namespace {

using namespace relay_process;

using test_support::count_dir;

size_t ring_mappings(pid_t pid) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.find("vl_ring") != std::string::npos) ++n;
    return n;
}

struct Usage {
    size_t fds, threads, rings;
};
Usage usage_of(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    return {count_dir(proc + "/fd"), count_dir(proc + "/task"), ring_mappings(pid)};
}

TEST(Stress, ClientsComeAndGoWhileStreamsFail) {
    Relay relay{RelayOptions{{}, {}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const pid_t pid = relay.process().pid();

    // Warm up once so the engine's own threads and sockets exist in the baseline.
    {
        RawClient c;
        // A microphone client: the shared capture stream, opened once, stays
        // open (stopped) for the life of the relay, so it belongs to the baseline.
        Hello warm;
        warm.flags = FLAG_MIC;
        ASSERT_TRUE(c.handshake(relay.socket_path(), warm));
        ASSERT_TRUE(test_support::wait_until([&] { return c.out.u32(ClientRing::CALLBACKS) > 2; }, 20s));
        // Run the capture stream once: the engine keeps a started stream's
        // thread (parked while stopped) until the stream is closed.
        if (c.in.mapped()) {
            ASSERT_TRUE(c.send_control(1));
            ASSERT_TRUE(test_support::wait_until([&] { return c.in.u32(ClientRing::CALLBACKS) > 2; }, 20s));
            ASSERT_TRUE(c.send_control(2));
        }
        // An error the relay ignores brings up the engine's error thread.
        auto streams = engine_streams(relay);
        ASSERT_FALSE(streams.empty());
        relay.control("error " + streams[0]["id"] + " -898");
    }
    ASSERT_TRUE(relay.wait_log("[0] gone"));
    // The worker thread ends just after its teardown line: take the baseline
    // once the process has held still for a moment.
    Usage base{};
    auto settled_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            Usage u = usage_of(pid);
            if (u.fds != base.fds || u.threads != base.threads || u.rings != 0) {
                base = u;
                settled_at = std::chrono::steady_clock::now();
                return false;
            }
            return std::chrono::steady_clock::now() - settled_at > std::chrono::milliseconds(500);
        },
        30s));

    constexpr int workers = 6;
    constexpr int rounds = 60;
    std::atomic<int> served{0};
    std::atomic<bool> done{false};

    std::thread chaos([&] {
        std::mt19937 rng(7);
        while (!done.load()) {
            // Output streams only: the shared capture stream keeps its thread
            // from its first start to its close, so replacing it would move
            // the thread count the test compares (its reopen is tested elsewhere).
            auto streams = engine_streams(relay);
            streams.erase(std::remove_if(streams.begin(), streams.end(), [](auto& s) { return s["dir"] != "output"; }),
                          streams.end());
            if (!streams.empty()) {
                auto& s = streams[rng() % streams.size()];
                static const char* codes[] = {"-899", "-895", "-892", "-885", "-898"};
                relay.control("error " + s["id"] + " " + codes[rng() % 5]);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
        }
    });

    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w) {
        pool.emplace_back([&, w] {
            std::mt19937 rng(100 + w);
            std::vector<float> frames(2 * 480, 0.25f);
            for (int i = 0; i < rounds; ++i) {
                RawClient c;
                Hello h;
                h.id = w * 1000 + i;
                h.flags = static_cast<uint32_t>(rng() % 32);
                switch (rng() % 6) {
                case 0:  // leaves before the hello is complete
                    if (c.connect(relay.socket_path())) c.send(std::vector<uint8_t>(100, 1));
                    break;
                case 1:  // wrong version
                    h.version = 9;
                    if (c.connect(relay.socket_path())) c.send_hello(h);
                    break;
                default:
                    if (c.handshake(relay.socket_path(), h)) {
                        served.fetch_add(1);
                        for (int k = 0; k < static_cast<int>(rng() % 8); ++k) {
                            if (c.out.fill() < 4000) c.out.write(frames.data(), 480);
                            c.send_control(static_cast<uint32_t>(rng() % 4));
                            std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 10));
                        }
                    }
                    break;
                }
            }
        });
    }
    for (auto& t : pool) t.join();
    done.store(true);
    chaos.join();
    EXPECT_GT(served.load(), workers * rounds / 2);

    // Everything the clients held is given back.
    // No output stream is left, and the capture stream runs only while it has consumers: none now.
    EXPECT_TRUE(test_support::wait_until(
        [&] {
            for (auto& s : engine_streams(relay))
                if (s["dir"] == "output" || s["state"] == "started") return false;
            return true;
        },
        60s));
    EXPECT_TRUE(test_support::wait_until(
        [&] {
            Usage u = usage_of(pid);
            return u.fds == base.fds && u.rings == 0 && u.threads == base.threads;
        },
        60s))
        << "fds " << usage_of(pid).fds << " (was " << base.fds << "), threads " << usage_of(pid).threads << " (was "
        << base.threads << "), ring mappings " << usage_of(pid).rings;
    auto stats = relay.control("stats");
    ASSERT_FALSE(stats.empty());
    EXPECT_NE(stats.back().find("misuse=0"), std::string::npos) << stats.back();

    // And it still serves.
    RawClient last;
    EXPECT_TRUE(last.handshake(relay.socket_path(), Hello{}));
}

}  // namespace
