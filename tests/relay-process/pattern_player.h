// A well-behaved client for robustness tests: it plays a known pattern while
// something else is done to the relay, and its output is then checked frame
// by frame in the host engine's WAV.
#pragma once

#include <atomic>
#include <cstring>
#include <thread>

#include "pattern_client.h"  // pattern_frame, shared with PatternClient
#include "relay_harness.h"

namespace relay_process {

// Connects, then keeps its out ring topped up with the pattern (100 ms queued,
// room for a loaded machine) until finish(), which lets the relay play what
// is queued and disconnects.
class PatternPlayer {
public:
    PatternPlayer() = default;
    ~PatternPlayer() { finish(); }

    bool start(const std::string& socket_path, int id) {
        Hello h;
        h.id = id;
        h.name = "player" + std::to_string(id);
        if (!c_.handshake(socket_path, h)) return false;
        thread_ = std::thread([this] { run(); });
        return true;
    }
    // Frames handed to the relay so far.
    uint32_t written() const { return written_.load(); }
    // Waits until at least `frames` more frames were played (read by the relay).
    bool played_more(uint32_t frames, std::chrono::milliseconds timeout = 30s) {
        const uint32_t from = c_.out.u32(ClientRing::READ_INDEX);
        return test_support::wait_until([&] { return c_.out.u32(ClientRing::READ_INDEX) - from >= frames; }, timeout);
    }
    // Stops writing, waits until the relay has read everything, disconnects.
    // False when the relay stopped reading.
    bool finish() {
        if (!thread_.joinable()) return true;
        stop_.store(true);
        thread_.join();
        const bool drained = test_support::wait_until([&] { return c_.out.fill() == 0; }, 30s);
        c_.close();
        return drained;
    }

private:
    void run() {
        std::vector<float> chunk;
        uint32_t written = 0;
        while (!stop_.load()) {
            const uint32_t fill = c_.out.fill();
            constexpr uint32_t target = 4800;
            if (fill < target) {
                const uint32_t n = target - fill;
                chunk.resize(static_cast<size_t>(n) * 2);
                for (uint32_t i = 0; i < n; ++i) pattern_frame(written + i, &chunk[i * 2]);
                c_.out.write(chunk.data(), n);
                written += n;
                written_.store(written);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    RawClient c_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint32_t> written_{0};
};

// The WAV's non-silent frames are exactly pattern frames 0 .. frames-1, in
// order and bit-exact (silence where the device found the ring empty is allowed).
inline ::testing::AssertionResult wav_holds_pattern(const std::string& wav, uint32_t frames) {
    std::vector<float> s;
    int channels = 0, rate = 0;
    if (!test_support::read_wav(wav, &s, &channels, &rate)) return ::testing::AssertionFailure() << "cannot read " << wav;
    if (channels != 2) return ::testing::AssertionFailure() << wav << ": " << channels << " channels";
    uint32_t k = 0;
    for (size_t f = 0; f + 1 < s.size(); f += 2) {
        if (s[f] == 0.0f && s[f + 1] == 0.0f) continue;
        if (k >= frames) return ::testing::AssertionFailure() << wav << ": more frames than the client wrote";
        float want[2];
        pattern_frame(k, want);
        if (std::memcmp(&s[f], want, sizeof want) != 0)
            return ::testing::AssertionFailure() << wav << ": frame " << k << " is " << s[f] << " " << s[f + 1]
                                                 << " instead of " << want[0] << " " << want[1];
        ++k;
    }
    if (k != frames) return ::testing::AssertionFailure() << wav << ": " << k << " of " << frames << " frames";
    return ::testing::AssertionSuccess();
}

}  // namespace relay_process
