// SPDX-License-Identifier: MIT
// A guest PulseAudio sink whose latency is long asks the relay for half of
// it in the device when it opens, which the relay serves in power saving
// mode (20 ms bursts): a second sink loaded with latency_msec=400 beside the
// default one (80 ms) is the one connection in mode 11 on the status socket,
// and what pacat plays through it comes out whole and in order.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "guest_daemon.h"
#include "status_reader.h"

using namespace guest_pa;

namespace {

TEST(GuestPowerSaving, ALongLatencySinkSleepsBetweenMixerBursts) {
    GuestDaemon g;
    std::string why;
    ASSERT_TRUE(g.start_relay(&why)) << why;
    const std::string long_sink = "long_out";
    ASSERT_TRUE(g.start_daemon(&why, {"module-velmora-sink socket=" + g.socket_path() + " sink_name=" + long_sink +
                                      " latency_msec=400"}))
        << why;
    constexpr int64_t kFrames = 3 * 48000;
    ASSERT_TRUE(write_counting_wav(g.file("count.wav"), kFrames));

    test_support::Process pacat;
    ASSERT_TRUE(g.daemon().start_client(&pacat, {PACAT_BIN, "--playback", std::string("--device=") + long_sink,
                                                 "--file-format=wav", g.file("count.wav")}));
    // Both sinks are open from their load on; only the long one sleeps.
    std::vector<int> modes;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            auto reply = relay_process::status_request(g.socket_path() + ".status", "clients");
            if (!reply) return false;
            modes.clear();
            for (const relay_process::json& c : relay_process::serving(*reply))
                if (c.value("name", "") == "pulseaudio-sink") modes.push_back(c["perf"].value("granted", 0));
            return modes.size() == 2;
        },
        30s))
        << g.relay().log();
    std::sort(modes.begin(), modes.end());
    EXPECT_EQ(modes, (std::vector<int>{11, 12})) << g.relay().log();
    EXPECT_TRUE(g.relay().wait_log("burst 960 cap 4800 perf 11")) << g.relay().log();

    std::optional<int> code = pacat.wait(60s);
    ASSERT_TRUE(code.has_value());
    ASSERT_EQ(*code, 0) << pacat.stderr_text();
    ASSERT_TRUE(g.stop_after_last_frame(kFrames, &why)) << why;

    // Every frame once, in order, across the streams the sink played on.
    std::vector<int64_t> frames;
    for (const std::string& wav : output_wavs(g.relay().output_dir())) {
        std::vector<float> out;
        int ch = 0, rate = 0;
        if (!test_support::read_wav(wav, &out, &ch, &rate) || ch != 2) continue;
        for (size_t i = 0; i < out.size() / 2; ++i)
            if (int64_t k = counting_frame(out[2 * i], out[2 * i + 1]); k >= 0) frames.push_back(k);
    }
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames));
    for (size_t i = 0; i < frames.size(); ++i) ASSERT_EQ(frames[i], static_cast<int64_t>(i)) << "out of order at " << i;
}

}  // namespace
