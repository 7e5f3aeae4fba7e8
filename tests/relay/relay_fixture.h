// SPDX-License-Identifier: MIT
// In-process fixture for relay tests: the deterministic AAudio engine, a clock
// the test sets, and the relay's log lines captured.
#pragma once

#include <aaudio_host/control.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "worker/client_worker.h"
#include "core/clock.h"
#include "output/output_stream.h"
#include "core/protocol.h"
#include "clients/relay_client.h"
#include "log/relay_log.h"
#include "ring/ring.h"
#include "core/runtime_settings.h"

namespace relay_test {

// Log lines of the relay, in order; shared by every fixture of the process.
class LogCapture {
public:
    static void install();
    static void clear();
    static std::vector<std::string> lines();
    // Lines containing `needle`.
    static std::vector<std::string> matching(const std::string& needle);
    static bool contains(const std::string& needle) { return !matching(needle).empty(); }
};

// The clock the relay sees: starts at 1000 s, moves only when the test says.
class FakeClock {
public:
    static void install(int64_t start_ns = 1000000000000);
    static void uninstall();
    static void set(int64_t ns);
    static void advance(int64_t ns);
    static int64_t now();
};

// Low latency, the tools' default: the fast path's 192-frame bursts that
// most rules are written for (a hello of all zeros asks for NONE, the mixer
// path's 960).
inline relay::hello_msg default_hello() {
    relay::hello_msg h{};
    h.magic = relay::HELLO_MAGIC;
    h.version = relay::PROTOCOL_VERSION;
    h.perf = 1;
    return h;
}

class RelayTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A record as the handshake leaves it before output_open: settings from
    // `h`, an out ring. Not on client_list unless `listed`.
    relay::relay_client* make_client(const relay::hello_msg& h, bool listed = false);
    // make_client + output_open into the client's stream; asserts success.
    relay::relay_client* open_client(const relay::hello_msg& h, bool listed = false);
    // Releases a client made here (client_teardown).
    void drop_client(relay::relay_client* c);

    // The engine's id of a stream handle.
    static int id_of(AAudioStream* s) { return aaudio_host::stream_id(s); }
    static aaudio_host::StreamInfo info_of(int id);
    // One data callback of `frames` frames; returns the stereo float frames played.
    static std::vector<float> pump(int id, int32_t frames);

    // Writes `frames` frames into an out ring as a client would (value of
    // frame i: left = base + i, right = -(base + i)).
    static void client_write(relay::ring_header* ring, uint32_t frames, float base);

    std::vector<relay::relay_client*> clients_;
};

}  // namespace relay_test
