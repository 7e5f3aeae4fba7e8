// SPDX-License-Identifier: MIT
// Long runs, not part of CI (disabled; scripts/soak.sh runs them):
//  - Soak: 16 clients with the watchdog on play a pattern that names the
//    client and the frame, while the settings file changes every 30 s (the
//    supervisor reopens every stream) and random stalls are injected. Every
//    frame of every client comes out once, in order, across the streams that
//    carried it; silence is the only trace the faults may leave.
//  - FIFO reader faults: a reader of --mic-fifo that reads, stalls, dies and
//    comes back, 100 times; the feeder reconnects each time, and the capture
//    stream's callbacks keep their pace all along.
// VELMORA_SOAK_SECONDS (default 600) and VELMORA_FIFO_CYCLES (default 100).
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "log_lines.h"
#include "relay_harness.h"

namespace {

using namespace relay_process;
using test_support::wait_until;

int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : fallback;
}

// Exactly representable in float: left carries k mod 2^16, right the client and k / 2^16.
void pattern_frame(int client, uint32_t k, float* lr) {
    lr[0] = static_cast<float>(k % 65536 + 1) / 131072.0f;
    lr[1] = -static_cast<float>(client * 1024 + static_cast<int>(k / 65536) + 1) / 131072.0f;
}
bool decode_frame(const float* lr, int* client, uint32_t* k) {
    const double l = lr[0] * 131072.0, r = -lr[1] * 131072.0;
    if (l < 1 || l > 65536 || r < 1 || l != std::floor(l) || r != std::floor(r)) return false;
    const int hi = static_cast<int>(r) - 1;
    *client = hi / 1024;
    *k = static_cast<uint32_t>(hi % 1024) * 65536 + static_cast<uint32_t>(l) - 1;
    return true;
}

void write_settings(const std::string& path, int ms) {
    const std::string tmp = path + ".tmp";
    std::ofstream(tmp) << "MS=" << ms << "\nMAXMS=100\n";
    rename(tmp.c_str(), path.c_str());  // the supervisor never sees half a file
}

size_t count_lines(const std::string& text, const std::string& needle) {
    return test_support::relay_log_lines_with(text, needle);
}

TEST(Soak, DISABLED_SixteenClientsSettingsReloadsAndStalls) {
    const int seconds = env_int("VELMORA_SOAK_SECONDS", 600);
    constexpr int clients = 16;
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const std::string conf = relay.dir().file("settings.conf");
    write_settings(conf, 20);

    std::atomic<bool> stop{false};
    std::vector<std::atomic<uint32_t>> written(clients);
    std::vector<RawClient> raw(clients);
    for (int c = 0; c < clients; ++c) {
        Hello h;
        h.id = c;
        h.flags = FLAG_WATCHDOG;
        h.stall_ms = 300;
        h.settings_path = conf;
        ASSERT_TRUE(raw[c].handshake(relay.socket_path(), h)) << c;
    }
    std::vector<std::thread> writers;
    for (int c = 0; c < clients; ++c) {
        writers.emplace_back([&, c] {
            std::vector<float> chunk;
            uint32_t k = 0;
            while (!stop.load()) {
                const uint32_t fill = raw[c].out.fill();
                if (fill < 4800) {
                    const uint32_t n = 4800 - fill;
                    chunk.resize(static_cast<size_t>(n) * 2);
                    for (uint32_t i = 0; i < n; ++i) pattern_frame(c, k + i, &chunk[i * 2]);
                    raw[c].out.write(chunk.data(), n);
                    k += n;
                    written[c].store(k);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
            }
        });
    }

    // Faults: a stall of 1.5 to 3 s of a random stream every 2 to 6 s, the settings file every 30 s.
    std::mt19937 rng(5);
    int stalls = 0, reloads = 0;
    const auto t0 = std::chrono::steady_clock::now();
    auto next_reload = t0 + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(seconds)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2000 + rng() % 4000));
        std::vector<std::string> started;
        for (auto& s : engine_streams(relay))
            if (s["dir"] == "output" && s["state"] == "started") started.push_back(s["id"]);
        if (!started.empty()) {
            relay.control("stall " + started[rng() % started.size()] + " " + std::to_string(1500 + rng() % 1500));
            ++stalls;
        }
        if (std::chrono::steady_clock::now() >= next_reload) {
            write_settings(conf, reloads % 2 ? 20 : 40);
            ++reloads;
            next_reload += std::chrono::seconds(30);
        }
    }
    // Every client still plays: its ring drains after the last stall.
    stop.store(true);
    for (auto& t : writers) t.join();
    for (int c = 0; c < clients; ++c)
        EXPECT_TRUE(wait_until([&] { return raw[c].out.fill() == 0; }, 30s)) << "client " << c << " stuck";
    for (auto& r : raw) r.close();
    for (int c = 0; c < clients; ++c) EXPECT_TRUE(relay.wait_log("VL-Relay: [" + std::to_string(c) + "] gone", 30s));
    const std::string log = relay.log();
    const size_t verdicts = count_lines(log, "reopen: data callback stalled");
    const size_t reload_lines = count_lines(log, "runtime: reload");
    relay.stop();

    // Every WAV in stream order; per client, the frames must continue exactly.
    std::vector<uint32_t> next_k(clients, 0);
    size_t wavs = 0, silent = 0, foreign = 0, breaks = 0;
    std::vector<int> ids;
    if (DIR* d = opendir(relay.output_dir().c_str())) {
        while (dirent* e = readdir(d)) {
            int id;
            if (std::sscanf(e->d_name, "output-%d.wav", &id) == 1) ids.push_back(id);
        }
        closedir(d);
    }
    std::sort(ids.begin(), ids.end());
    for (int id : ids) {
        std::vector<float> out;
        int channels = 0, rate = 0;
        ASSERT_TRUE(test_support::read_wav(relay.wav(id), &out, &channels, &rate));
        ++wavs;
        for (size_t f = 0; f + 1 < out.size(); f += 2) {
            if (out[f] == 0.0f && out[f + 1] == 0.0f) {
                ++silent;
                continue;
            }
            int c;
            uint32_t k;
            if (!decode_frame(&out[f], &c, &k) || c >= clients) {
                ++foreign;
                continue;
            }
            if (k != next_k[c]) ++breaks;
            next_k[c] = k + 1;
        }
    }
    std::printf("soak: %d s, %d clients, %d stalls, %d settings changes (%zu reload lines), %zu stall verdicts, %zu "
                "WAVs, %zu silent frames, %zu corrupted frames, %zu breaks\n",
                seconds, clients, stalls, reloads, reload_lines, verdicts, wavs, silent, foreign, breaks);
    EXPECT_EQ(foreign, 0u);
    EXPECT_EQ(breaks, 0u) << "frames lost, repeated or out of order";
    for (int c = 0; c < clients; ++c) EXPECT_EQ(next_k[c], written[c].load()) << "client " << c;
    EXPECT_GE(reload_lines, static_cast<size_t>(reloads));
    EXPECT_GE(verdicts, static_cast<size_t>(stalls) / 2) << "stalls the watchdog never saw";
}

TEST(FifoReaderFaults, DISABLED_ReaderStallsDiesAndComesBack) {
    const int cycles = env_int("VELMORA_FIFO_CYCLES", 100);
    test_support::TempDir tmp;
    const std::string fifo = tmp.file("mic.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    Relay relay{RelayOptions{{"--log", "--mic-fifo", fifo}, {{"AAUDIO_HOST_CAPTURE", "tone:440"}}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();

    // The pace of the capture callbacks, seen through a client's in ring.
    RawClient mic;
    Hello h;
    h.id = 1;
    h.flags = FLAG_MIC;
    ASSERT_TRUE(mic.handshake(relay.socket_path(), h));
    ASSERT_TRUE(mic.in.mapped());
    ASSERT_TRUE(mic.send_control(1));
    std::atomic<bool> stop{false};
    std::atomic<int64_t> longest_gap_ms{0};
    std::thread watch([&] {
        uint32_t last = mic.in.u32(ClientRing::CALLBACKS);
        auto since = std::chrono::steady_clock::now();
        while (!stop.load()) {
            mic.in.store_u32(ClientRing::READ_INDEX, mic.in.u32(ClientRing::WRITE_INDEX));  // drain
            const uint32_t now_cb = mic.in.u32(ClientRing::CALLBACKS);
            const auto now = std::chrono::steady_clock::now();
            if (now_cb != last) {
                last = now_cb;
                since = now;
            } else {
                const int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - since).count();
                if (gap > longest_gap_ms.load()) longest_gap_ms.store(gap);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });

    std::mt19937 rng(9);
    std::vector<double> rates;  // capture callbacks per second, one per cycle
    int reconnected = 0;
    std::vector<char> buf(65536);
    for (int i = 0; i < cycles; ++i) {
        const uint32_t cb0 = mic.in.u32(ClientRing::CALLBACKS);
        const auto t0 = std::chrono::steady_clock::now();
        const int fd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // Reads until 100 ms of audio came: the feeder found this reader.
        size_t got = 0;
        const bool fed = wait_until(
            [&] {
                const ssize_t r = read(fd, buf.data(), buf.size());
                if (r > 0) got += static_cast<size_t>(r);
                return got >= 9600;
            },
            20s, 2ms);
        reconnected += fed;
        // Stalls: past the pipe's 64 KiB now and then, which makes the
        // feeder give the microphone up until the reader drains again.
        std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 3 ? 100 + rng() % 400 : 3500));
        if (rng() % 2) (void)read(fd, buf.data(), buf.size());
        const size_t gone_before = count_lines(relay.log(), "reader gone");
        close(fd);  // and dies; the next one comes once the feeder has noticed
        ASSERT_TRUE(relay.process().wait_stderr(
            [&](const std::string& t) { return count_lines(t, "reader gone") > gone_before; }, 20s))
            << "cycle " << i << ": the feeder did not notice the reader's death";
        ASSERT_TRUE(relay.process().running());
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        rates.push_back((mic.in.u32(ClientRing::CALLBACKS) - cb0) / s);
    }
    stop.store(true);
    watch.join();
    const std::string log = relay.log();
    std::sort(rates.begin(), rates.end());
    const size_t connected_lines = count_lines(log, "mic-fifo: reader connected");
    std::printf("fifo: %d cycles, %d reconnected (%zu connect lines, %zu not-draining lines), capture callbacks/s "
                "min %.1f median %.1f max %.1f, longest gap %lld ms\n",
                cycles, reconnected, connected_lines, count_lines(log, "reader not draining"), rates.front(),
                rates[rates.size() / 2], rates.back(), static_cast<long long>(longest_gap_ms.load()));
    EXPECT_EQ(reconnected, cycles);
    EXPECT_EQ(connected_lines, static_cast<size_t>(cycles));
    // The capture callback never waits for the reader: its pace does not drop.
    EXPECT_GT(rates.front(), rates[rates.size() / 2] * 0.8);
    EXPECT_LT(longest_gap_ms.load(), 500);
}

}  // namespace
