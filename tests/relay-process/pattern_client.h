// SPDX-License-Identifier: MIT
// The well-behaved client of the fault tests: it plays the pattern
// (pattern.h, 150 ms kept queued) beside whatever the test does to the
// relay, and its output is then checked frame by frame in the host engine's WAV.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "pattern.h"
#include "relay_harness.h"

namespace relay_process {

class PatternClient {
public:
    static constexpr uint32_t total = 48000;  // what start() plays: one second
    static constexpr uint32_t target = 7200;  // 150 ms queued: room for a loaded machine
    static constexpr uint32_t late_below = 1200;

    ~PatternClient();  // stops writing, without waiting for the relay
    // Handshake as client `id`; with `start_index`, first moves both ring
    // indices there (the relay plays silence meanwhile), so that the pattern
    // crosses that point of the index space. Then plays `total` frames in a
    // thread of its own, which ends once the relay has read them all.
    bool start(const std::string& socket, int32_t id, std::optional<uint32_t> start_index = std::nullopt);
    // The same without moving the indices, playing on until finish().
    bool start_until_finish(const std::string& socket, int32_t id);
    // The hello the two above send: id and name only.
    static Hello hello_of(int32_t id);
    // The same with a hello of the caller's (settings path, buffer sizes, ...).
    bool start_until_finish(const std::string& socket, const Hello& hello);
    // Waits until the thread of start() has ended.
    void join();
    // Stops writing, waits until the relay has read everything, disconnects.
    // False when the relay stopped reading.
    bool finish();

    bool finished() const { return written_.load() >= total; }
    // Frames handed to the relay so far.
    uint32_t written() const { return written_.load(); }
    // Waits until at least `frames` more frames were played (read by the relay).
    bool played_more(uint32_t frames, std::chrono::milliseconds timeout = 30s);
    // It found its ring nearly empty itself (it was not scheduled in time): an
    // underrun then need not be the relay's doing.
    bool was_late() const { return late_.load(); }
    uint32_t callbacks() const { return c_.out.u32(ClientRing::CALLBACKS); }
    RawClient& raw() { return c_; }

private:
    bool connect(const std::string& socket, int32_t id);
    bool move_indices(uint32_t to);
    void run(uint32_t frames);

    RawClient c_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> written_{0};
    std::atomic<bool> late_{false};
};

// The whole verdict on a PatternClient started with start(): every frame
// bit-exact, and no underrun inside unless the client itself was late. The
// check, for what the test records.
PatternCheck expect_pattern_intact(const Relay& relay, int stream_id, bool client_was_late);

}  // namespace relay_process
