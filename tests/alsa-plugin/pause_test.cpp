// SPDX-License-Identifier: MIT
// snd_pcm_pause through the plugin, as mpv uses it: a pause over mpv's JSON
// IPC keeps every queued frame, the relay's output stream sleeps meanwhile
// (no callbacks, no underruns counted, no growth of the fill target), and
// after the resume the file plays on to its end, each frame once and in order.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "alsa_env.h"
#include "counting_pattern.h"
#include "external_tools.h"
#include "relay_harness.h"
#include "status_reader.h"
#include "wait_until.h"

using namespace std::chrono_literals;
using relay_process::json;

namespace {

// One command on mpv's IPC socket; true when mpv answered it with success.
bool mpv_command(int fd, const std::string& command) {
    const std::string line = "{\"command\":" + command + ",\"request_id\":7}\n";
    if (!test_support::send_all(fd, line.data(), line.size())) return false;
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        for (size_t nl; (nl = got.find('\n')) != std::string::npos; got.erase(0, nl + 1)) {
            json j = json::parse(got.substr(0, nl), nullptr, false);
            if (j.is_object() && j.value("request_id", 0) == 7) return j.value("error", "") == "success";
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        char buf[4096];
        ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0) return false;
        got.append(buf, static_cast<size_t>(r));
    }
    return false;
}

// The one serving client in the relay's status, or null.
json serving_client(const relay_process::Relay& relay) {
    auto reply = relay_process::status_request(relay.socket_path() + ".status", "clients");
    if (!reply) return nullptr;
    auto s = relay_process::serving(*reply);
    return s.size() == 1 ? s.front() : json(nullptr);
}

double relay_uptime(const relay_process::Relay& relay) {
    auto reply = relay_process::status_request(relay.socket_path() + ".status", "relay");
    return reply && !reply->empty() ? reply->front().value("uptime_s", 0.0) : 0.0;
}

TEST(Pause, MpvPauseKeepsEveryFrameAndTheStreamSleeps) {
    const std::string mpv = relay_process::find_program("mpv");
    if (mpv.empty()) GTEST_SKIP() << "mpv is not installed (scripts/setup.sh installs it)";
    relay_process::RelayOptions o;
    o.extra_args = {"--log"};
    relay_process::Relay relay(o);
    ASSERT_TRUE(relay.started()) << relay.log();
    alsa_test::AlsaEnv alsa(relay.socket_path());
    const size_t frames = 3 * 48000;
    ASSERT_TRUE(alsa_test::write_int_wav(alsa.file("count.wav"), alsa_test::counting_pattern(frames), 16));

    const std::string ipc = alsa.file("mpv.sock");
    test_support::Process player;
    ASSERT_TRUE(player.start({mpv, "--no-config", "--ao=alsa", "--audio-device=alsa/velmora", "--no-video",
                              "--no-terminal", "--input-ipc-server=" + ipc, alsa.file("count.wav")},
                             alsa.env(), alsa.file("")));
    // Under way: the device has played some of the file.
    ASSERT_TRUE(test_support::wait_until([&] { return alsa_test::any_output_sounds(relay.output_dir()); }, 30s))
        << relay.log() << player.stderr_text();
    int fd = -1;
    ASSERT_TRUE(test_support::wait_until([&] { return (fd = test_support::connect_unix(ipc)) >= 0; }, 20s));
    ASSERT_TRUE(mpv_command(fd, R"(["set_property","pause",true])"));

    json paused;
    ASSERT_TRUE(test_support::wait_until(
        [&] { return (paused = serving_client(relay)).is_object() && paused.value("paused", false); }, 20s))
        << relay.log();
    ASSERT_TRUE(relay.wait_log("output paused")) << relay.log();
    auto engine_callbacks = [&] {
        auto streams = relay_process::engine_streams(relay);
        return streams.size() == 1 && streams[0]["state"] != "started" ? streams[0]["callbacks"] : std::string();
    };
    std::string callbacks_asleep;
    ASSERT_TRUE(test_support::wait_until([&] { return !(callbacks_asleep = engine_callbacks()).empty(); }, 20s))
        << "the relay's output stream still runs";
    // Well over a second of pause by the relay's own clock: enough for a
    // draining stream to find the ring empty many times over, and for the
    // stall watchdog (one second) to have acted on a stream it thought stalled.
    const double since = relay_uptime(relay);
    ASSERT_TRUE(test_support::wait_until([&] { return relay_uptime(relay) > since + 1.5; }, 30s));
    json later = serving_client(relay);
    ASSERT_TRUE(later.is_object());
    EXPECT_TRUE(later.value("paused", false));
    EXPECT_EQ(later["underruns"], paused["underruns"]) << "underruns counted during the pause";
    EXPECT_EQ(later["ring"]["target"], paused["ring"]["target"]) << "the fill target grew during the pause";
    EXPECT_EQ(later["reopens"], paused["reopens"]) << "the paused stream was replaced";
    EXPECT_EQ(engine_callbacks(), callbacks_asleep) << "the paused stream made callbacks";

    ASSERT_TRUE(mpv_command(fd, R"(["set_property","pause",false])"));
    ASSERT_TRUE(test_support::wait_until(
        [&] { json c = serving_client(relay); return c.is_object() && !c.value("paused", true); }, 20s))
        << relay.log();
    close(fd);
    auto code = player.wait(60s);
    ASSERT_TRUE(code.has_value()) << player.stderr_text();
    EXPECT_EQ(*code, 0) << player.stderr_text();

    ASSERT_TRUE(relay.wait_log("gone (")) << relay.log();
    std::vector<float> out;
    ASSERT_TRUE(test_support::wait_until(
        [&] {
            auto wavs = alsa_test::output_wavs(relay.output_dir());
            int ch = 0;
            return wavs.size() == 1 && test_support::read_wav(wavs.front(), &out, &ch, nullptr) && ch == 2;
        },
        20s));
    EXPECT_EQ(alsa_test::counting_pattern_mismatch(out, frames), "") << relay.log();
}

}  // namespace
