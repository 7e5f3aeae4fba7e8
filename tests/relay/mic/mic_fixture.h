// SPDX-License-Identifier: MIT
// Fixture for the shared microphone's in-process tests: the relay fixture plus
// a clean mic_state per test and helpers to drive the capture stream.
#pragma once

#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "mic/mic.h"
#include "relay_fixture.h"
#include "reopen_wait.h"
#include "wait_until.h"

namespace relay_test {

class MicTest : public RelayTest {
protected:
    void SetUp() override {
        RelayTest::SetUp();
        relay::mic_state_reset_for_test();
    }
    void TearDown() override {
        wait_reopen_idle();
        RelayTest::TearDown();
        relay::mic_state_reset_for_test();
    }

    static bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return test_support::wait_until(pred, timeout, std::chrono::milliseconds(2));
    }
    static void wait_reopen_idle() { test_support::wait_reopen_idle(relay::mic_state.reopen); }

    // A listed client whose hello asked for the microphone.
    relay::relay_client* mic_client(int id, int32_t perf = 0) {
        auto h = default_hello();
        h.flags = relay::HELLO_FLAG_MIC;
        h.id = id;
        h.perf = perf;
        std::snprintf(h.name, sizeof h.name, "client%d", id);
        return make_client(h, true);
    }
    // mic_client plus a successful mic_attach.
    relay::relay_client* attached_client(int id, int32_t perf = 0) {
        relay::relay_client* c = mic_client(id, perf);
        int32_t rate = 0;
        EXPECT_TRUE(relay::mic_attach(c, &rate));
        return c;
    }

    static AAudioStream* capture_stream() { return relay::mic_state.stream.load(); }
    static int capture_id() { return id_of(capture_stream()); }

    static int32_t consumers() { return locked([] { return relay::mic_state.consumers; }); }
    static int32_t running() { return locked([] { return relay::mic_state.running; }); }
    static int32_t locked(const std::function<int32_t()>& read) {
        pthread_mutex_lock(&relay::mic_state.lock);
        const int32_t v = read();
        pthread_mutex_unlock(&relay::mic_state.lock);
        return v;
    }

    // Every input stream the engine has opened, in open order.
    static std::vector<aaudio_host::StreamInfo> input_streams() {
        std::vector<aaudio_host::StreamInfo> in;
        for (auto& s : aaudio_host::streams())
            if (s.direction == AAUDIO_DIRECTION_INPUT) in.push_back(s);
        return in;
    }

    static void set_input_grants(int32_t rate, int32_t channels, aaudio_format_t format) {
        aaudio_host::GrantOverrides g;
        g.set_rate = rate != 0;
        g.sample_rate = rate;
        g.set_channels = channels != 0;
        g.channels = channels;
        g.set_format = format != 0;
        g.format = format;
        aaudio_host::set_grant_overrides(AAUDIO_DIRECTION_INPUT, g);
    }

    // One capture callback of the current stream with these interleaved samples
    // (in the stream's format); frames = bytes / frame size.
    template <typename Sample>
    static void pump_capture(const std::vector<Sample>& samples, int32_t channels) {
        const int32_t frames = static_cast<int32_t>(samples.size()) / channels;
        ASSERT_EQ(aaudio_host::pump(capture_id(), frames, nullptr, samples.data()), AAUDIO_CALLBACK_RESULT_CONTINUE);
    }

    // Stereo frame `index` (free-running) of an in ring, read at the slot the
    // relay must have used.
    static std::pair<float, float> ring_frame(relay::ring_header* ring, uint32_t capacity, uint32_t index) {
        const float* area = relay::ring_frames(ring);
        const uint32_t slot = index % capacity;
        return {area[slot * 2], area[slot * 2 + 1]};
    }
};

}  // namespace relay_test
