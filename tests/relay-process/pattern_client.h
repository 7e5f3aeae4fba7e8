// The well-behaved client of the fault tests: plays a known pattern (one
// second, 150 ms kept queued) beside whatever the test does to the relay, and
// the check that its output came out whole, in order and bit-exact.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "relay_harness.h"

namespace relay_process {

// Never zero, never repeats within a run: the output can be matched frame by frame.
void pattern_frame(uint32_t k, float* lr);

class PatternClient {
public:
    static constexpr uint32_t total = 48000;  // one second
    static constexpr uint32_t target = 7200;  // 150 ms queued
    static constexpr uint32_t late_below = 1200;

    ~PatternClient();
    // Handshake as client `id`; with `start_index`, first moves both ring
    // indices there (the relay plays silence meanwhile), so that the pattern
    // crosses that point of the index space. Then plays in a thread of its own.
    bool start(const std::string& socket, int32_t id, std::optional<uint32_t> start_index = std::nullopt);
    void join();
    bool finished() const { return written_.load() >= total; }
    // It found its ring nearly empty itself (it was not scheduled in time): an
    // underrun then need not be the relay's doing.
    bool was_late() const { return late_.load(); }
    uint32_t callbacks() const { return c_.out.u32(ClientRing::CALLBACKS); }
    RawClient& raw() { return c_; }

private:
    bool move_indices(uint32_t to);
    void run();

    RawClient c_;
    std::thread thread_;
    std::atomic<uint32_t> written_{0};
    std::atomic<bool> late_{false};
};

struct PatternCheck {
    bool read = false;          // the WAV could be read
    uint32_t matched = 0;       // pattern frames found in order, bit-exact
    std::string mismatch;       // the first frame that was not the pattern's
    size_t silent_inside = 0;   // silent frames between the first and the last pattern frame
};

// Matches the WAV of stream `stream_id` against the pattern (silence before
// and after it is skipped). The WAV is complete once the stream is closed.
PatternCheck check_pattern(const Relay& relay, int stream_id);

// The whole verdict: every frame bit-exact, and no underrun inside unless the
// client itself was late.
void expect_pattern_intact(const Relay& relay, int stream_id, bool client_was_late);

}  // namespace relay_process
