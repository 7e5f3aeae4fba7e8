#include "pattern_client.h"

#include <cstring>
#include <vector>

namespace relay_process {

void pattern_frame(uint32_t k, float* lr) {
    lr[0] = 0.125f + static_cast<float>(k % 65536) / 131072.0f;
    lr[1] = -0.0625f - static_cast<float>(k / 65536 + 1) / 64.0f;
}

PatternClient::~PatternClient() { join(); }

void PatternClient::join() {
    if (thread_.joinable()) thread_.join();
}

bool PatternClient::start(const std::string& socket, int32_t id, std::optional<uint32_t> start_index) {
    Hello h;
    h.id = id;
    h.name = "pattern";
    if (!c_.handshake(socket, h)) return false;
    if (start_index && !move_indices(*start_index)) return false;
    thread_ = std::thread([this] { run(); });
    return true;
}

// The relay's callback loads read_index, then stores it advanced: a store of
// ours in between is lost. So set both, let a few callbacks pass, and try
// again until they kept the value.
bool PatternClient::move_indices(uint32_t to) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        c_.out.store_u32(ClientRing::WRITE_INDEX, to);
        c_.out.store_u32(ClientRing::READ_INDEX, to);
        const uint32_t from = callbacks();
        if (!test_support::wait_until([&] { return callbacks() - from >= 3; }, 20s)) return false;
        if (c_.out.u32(ClientRing::READ_INDEX) == to && c_.out.u32(ClientRing::WRITE_INDEX) == to) return true;
    }
    return false;
}

void PatternClient::run() {
    std::vector<float> chunk;
    uint32_t written = 0;
    while (written < total) {
        const uint32_t fill = c_.out.fill();
        if (written > 0 && fill < late_below) late_.store(true);
        if (fill < target) {
            const uint32_t n = std::min(target - fill, total - written);
            chunk.resize(static_cast<size_t>(n) * 2);
            for (uint32_t i = 0; i < n; ++i) pattern_frame(written + i, &chunk[i * 2]);
            c_.out.write(chunk.data(), n);
            written += n;
            written_.store(written);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (c_.out.fill() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PatternCheck check_pattern(const Relay& relay, int stream_id) {
    PatternCheck r;
    std::vector<float> out;
    int channels = 0, rate = 0;
    if (!test_support::read_wav(relay.wav(stream_id), &out, &channels, &rate) || channels != 2) return r;
    r.read = true;
    size_t silent_run = 0;
    for (size_t f = 0; f + 1 < out.size(); f += 2) {
        if (out[f] == 0.0f && out[f + 1] == 0.0f) {
            if (r.matched > 0) ++silent_run;
            continue;
        }
        float want[2];
        pattern_frame(r.matched, want);
        if (r.matched >= PatternClient::total || std::memcmp(&out[f], want, sizeof want) != 0) {
            r.mismatch = "frame " + std::to_string(r.matched) + ": " + std::to_string(out[f]) + " " +
                         std::to_string(out[f + 1]) + " instead of " + std::to_string(want[0]) + " " +
                         std::to_string(want[1]);
            return r;
        }
        r.silent_inside += silent_run;
        silent_run = 0;
        ++r.matched;
    }
    return r;
}

void expect_pattern_intact(const Relay& relay, int stream_id, bool client_was_late) {
    const PatternCheck r = check_pattern(relay, stream_id);
    ASSERT_TRUE(r.read) << relay.wav(stream_id);
    EXPECT_EQ(r.mismatch, "");
    EXPECT_EQ(r.matched, PatternClient::total) << "frames of the pattern lost";
    if (!client_was_late) {
        EXPECT_EQ(r.silent_inside, 0u) << "underruns the pattern client did not cause";
    }
}

}  // namespace relay_process
