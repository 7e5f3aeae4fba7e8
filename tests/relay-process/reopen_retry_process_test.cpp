// SPDX-License-Identifier: MIT
// A disconnected stream whose replacement fails, in the real relay without
// the watchdog (the tools' default): the relay retries until a stream opens,
// and the client's audio plays to its end. Regression tests of "a
// disconnected stream whose replacement fails once stays silent forever":
// before, one failed open after AAUDIO_ERROR_DISCONNECTED left the old,
// dead stream in place and nothing ever asked again.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "external_tools.h"
#include "log_lines.h"
#include "pattern.h"
#include "pattern_client.h"
#include "relay_harness.h"
#include "status_reader.h"

namespace {

using namespace relay_process;
using test_support::wait_until;

std::string status_path(const Relay& r) { return r.socket_path() + ".status"; }

// The serving row of the client with this hello id; null when there is none.
json client_row(const Relay& r, int id) {
    auto reply = status_request(status_path(r), "clients");
    if (!reply) return nullptr;
    for (const json& c : serving(*reply))
        if (c.value("id", -1) == id) return c;
    return nullptr;
}

// The host engine's WAV files of the output streams, in stream order.
std::vector<std::string> output_wavs(const Relay& r) {
    std::vector<std::string> wavs;
    struct stat st;
    for (int id = 1; id <= 64; ++id)
        if (stat(r.wav(id).c_str(), &st) == 0) wavs.push_back(r.wav(id));
    return wavs;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += x + " ";
    return s;
}

void inject(Relay& relay, const std::string& request) {
    const auto reply = relay.control(request);
    ASSERT_FALSE(reply.empty()) << request;
    ASSERT_EQ(reply.back(), "ok") << request;
}

class ReopenRetryProcess : public ::testing::TestWithParam<int> {};

TEST_P(ReopenRetryProcess, DisconnectedStreamWithFailedReplacementsPlaysThePatternToItsEnd) {
    const int failed_opens = GetParam();
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    PatternClient client;
    ASSERT_TRUE(client.start(relay.socket_path(), 1)) << relay.log();
    ASSERT_TRUE(client.played_more(4800)) << relay.log();  // stream 1 plays

    inject(relay, "fail-open " + std::to_string(failed_opens) + " -889");  // AAUDIO_ERROR_UNAVAILABLE
    inject(relay, "error 1 -899");  // AAUDIO_ERROR_DISCONNECTED

    // The whole pattern is played (before: the ring never drained again).
    ASSERT_TRUE(wait_until([&] { return client.finished() && client.raw().out.fill() == 0; }, 20s))
        << "written " << client.written() << ", queued " << client.raw().out.fill() << "\n"
        << relay.log();
    EXPECT_TRUE(relay.wait_log("[1] reopen failed (-889), attempt 1; retrying in 20 ms")) << relay.log();
    EXPECT_TRUE(relay.wait_log("[1] reopened output after " + std::to_string(failed_opens + 1) + " attempts"))
        << relay.log();
    const std::string log = relay.log();
    EXPECT_EQ(test_support::relay_log_lines_with(log, "retrying"), 1u) << "one line per burst\n" << log;
    EXPECT_EQ(test_support::relay_log_lines_with(log, "keeping old stream"), 0u) << log;

    const json row = client_row(relay, 1);
    ASSERT_FALSE(row.is_null());
    EXPECT_EQ(row["reopen_failures"], failed_opens);
    EXPECT_EQ(row["reopens"], 1);
    EXPECT_EQ(row["reopen_reason"], "stream error");

    client.join();
    client.raw().close();
    ASSERT_TRUE(relay.wait_log("[1] gone")) << relay.log();
    // Every frame once, in order, across the dead stream and its replacement.
    const std::vector<std::string> wavs = output_wavs(relay);
    ASSERT_EQ(wavs.size(), 2u) << joined(wavs);
    const PatternCheck r = check_pattern_across(wavs, PatternClient::total);
    EXPECT_TRUE(r.read && r.channels == 2) << joined(wavs);
    EXPECT_EQ(r.mismatch, "") << joined(wavs);
    EXPECT_EQ(r.matched, PatternClient::total) << "frames of the pattern lost";
}

INSTANTIATE_TEST_SUITE_P(FailedOpens, ReopenRetryProcess, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "_failed"; });

#ifdef VELMORA_PLAY_BIN
// The case as a user meets it: velmora-play's tone of 3 s ends.
TEST(ReopenRetryProcessTools, VelmoraPlayEndsAfterADisconnectAndAFailedReopen) {
    Relay relay{RelayOptions{{"--log"}, {}, true}};
    ASSERT_TRUE(relay.started()) << relay.log();
    test_support::Process play;
    ASSERT_TRUE(play.start({VELMORA_PLAY_BIN, "--socket", relay.socket_path(), "--tone", "--seconds", "3", "--id", "2"},
                           {}, relay.dir().path()));
    ASSERT_TRUE(play.wait_stderr_contains("velmora-play: served", 20s)) << play.stderr_text();
    ASSERT_TRUE(relay.wait_log("[2] serving")) << relay.log();

    inject(relay, "fail-open 1 -889");
    inject(relay, "error 1 -899");
    EXPECT_EQ(play.wait(20s), 0) << "velmora-play still waits\n" << play.stderr_text() << relay.log();
    EXPECT_TRUE(relay.wait_log("[2] reopened output after 2 attempts")) << relay.log();
}
#endif

#ifdef VELMORA_REC_BIN
// The microphone's side: a recording goes on to its end through a disconnect
// of the capture stream whose replacement fails, once or several times.
class MicReopenRetryProcess : public ::testing::TestWithParam<int> {};

TEST_P(MicReopenRetryProcess, RecordingEndsAfterADisconnectAndFailedReopens) {
    const int failed_opens = GetParam();
    Relay relay{RelayOptions{{"--log"}, {{"AAUDIO_HOST_CAPTURE", "tone:1000"}}, false}};
    ASSERT_TRUE(relay.started()) << relay.log();
    const std::string file = relay.dir().file("rec.wav");
    test_support::Process rec;
    ASSERT_TRUE(rec.start({VELMORA_REC_BIN, "--socket", relay.socket_path(), "--seconds", "3", "--name", "rec", file},
                          {}, relay.dir().path()));
    ASSERT_TRUE(relay.wait_log("mic start (rec wants it, 1 consumer(s))")) << relay.log();
    std::string capture;
    for (auto& s : engine_streams(relay))
        if (s["dir"] == "input") capture = s["id"];
    ASSERT_FALSE(capture.empty());

    inject(relay, "fail-open " + std::to_string(failed_opens) + " -889");
    inject(relay, "error " + capture + " -899");
    EXPECT_EQ(rec.wait(30s), 0) << "velmora-rec still waits\n" << rec.stderr_text() << relay.log();
    EXPECT_TRUE(relay.wait_log("mic reopen failed (-889), attempt 1; retrying in 20 ms")) << relay.log();
    EXPECT_TRUE(relay.wait_log("mic reopened after " + std::to_string(failed_opens + 1) + " attempts")) << relay.log();
    EXPECT_EQ(test_support::relay_log_lines_with(relay.log(), "keeping old stream"), 0u) << relay.log();

    auto reply = status_request(status_path(relay), "relay");
    ASSERT_TRUE(reply && !reply->empty());
    EXPECT_EQ((*reply)[0]["mic"]["reopen_failures"], failed_opens);

    std::vector<float> samples;
    int channels = 0, rate = 0;
    ASSERT_TRUE(test_support::read_wav(file, &samples, &channels, &rate)) << file;
    EXPECT_EQ(samples.size() / 2, 3u * 48000u);
    const auto freq = sox_rough_frequency(file);
    ASSERT_TRUE(freq) << "sox could not analyse " << file;
    EXPECT_NEAR(*freq, 1000.0, 20.0);
}

INSTANTIATE_TEST_SUITE_P(FailedOpens, MicReopenRetryProcess, ::testing::Values(1, 4),
                         [](const auto& info) { return std::to_string(info.param) + "_failed"; });
#endif

}  // namespace
