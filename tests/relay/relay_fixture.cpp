// SPDX-License-Identifier: MIT
#include "relay_fixture.h"

#include <cstring>
#include <unistd.h>

namespace relay_test {

namespace {
// Guards log_lines, since reopen workers can log while the test thread reads or clears the list.
std::mutex log_mutex;
std::vector<std::string> log_lines;
std::atomic<int64_t> fake_now{0};

void on_log(const char* line) {
    std::lock_guard<std::mutex> g(log_mutex);
    log_lines.emplace_back(line);
}
int64_t read_fake_clock() { return fake_now.load(std::memory_order_acquire); }
}  // namespace

void LogCapture::install() { relay::relay_log_set_hook(on_log); }
void LogCapture::clear() {
    std::lock_guard<std::mutex> g(log_mutex);
    log_lines.clear();
}
// Returns a copy made under the lock, so a caller can walk it while other threads keep logging.
std::vector<std::string> LogCapture::lines() {
    std::lock_guard<std::mutex> g(log_mutex);
    return log_lines;
}
std::vector<std::string> LogCapture::matching(const std::string& needle) {
    std::vector<std::string> out;
    for (auto& l : lines())
        if (l.find(needle) != std::string::npos) out.push_back(l);
    return out;
}

void FakeClock::install(int64_t start_ns) {
    // The time goes in before the override is published, so the relay never reads a leftover value
    // from an earlier test.
    fake_now.store(start_ns);
    relay::relay_clock_override.store(read_fake_clock);
}
void FakeClock::uninstall() { relay::relay_clock_override.store(nullptr); }
void FakeClock::set(int64_t ns) { fake_now.store(ns); }
void FakeClock::advance(int64_t ns) { fake_now.fetch_add(ns); }
int64_t FakeClock::now() { return fake_now.load(); }

void RelayTest::SetUp() {
    // A failure here leaves SetUp and skips the test body; TearDown still runs, with no clients to
    // release.
    ASSERT_TRUE(aaudio_host::use_deterministic_engine());
    aaudio_host::reset();
    relay::runtime_settings_reset_for_test();
    relay::verbose_log.store(false);
    LogCapture::install();
    LogCapture::clear();
    FakeClock::install();
}

void RelayTest::TearDown() {
    // Clients go first, while the engine and the fake clock they run on are still in place.
    for (auto* c : clients_) relay::client_teardown(c);
    clients_.clear();
    FakeClock::uninstall();
    aaudio_host::reset();
    relay::verbose_log.store(false);
}

relay::relay_client* RelayTest::make_client(const relay::hello_msg& h, bool listed) {
    relay::relay_client* c = relay::relay_client_new(-1);
    EXPECT_NE(c, nullptr);
    relay::derive_settings(c, h);
    EXPECT_EQ(relay::ring_create(relay::OUT_RING_FRAMES, 48000, &c->out_ring, &c->out_ring_fd), 0);
    // Kept outside the shared header, where a client could overwrite the capacity.
    c->out_ring_capacity = relay::OUT_RING_FRAMES;
    if (listed) relay::client_list_push(c);
    clients_.push_back(c);
    return c;
}

relay::relay_client* RelayTest::open_client(const relay::hello_msg& h, bool listed) {
    relay::relay_client* c = make_client(h, listed);
    EXPECT_EQ(relay::output_open(c, &c->stream), AAUDIO_OK);
    return c;
}

// Taken off clients_ before the teardown, so TearDown does not release it a second time; c must
// not be used afterwards.
void RelayTest::drop_client(relay::relay_client* c) {
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
        if (*it == c) {
            clients_.erase(it);
            break;
        }
    }
    relay::client_teardown(c);
}

aaudio_host::StreamInfo RelayTest::info_of(int id) {
    aaudio_host::StreamInfo i;
    EXPECT_TRUE(aaudio_host::stream_info(id, &i)) << "no stream " << id;
    return i;
}

std::vector<float> RelayTest::pump(int id, int32_t frames) {
    std::vector<uint8_t> out;
    EXPECT_EQ(aaudio_host::pump(id, frames, &out), AAUDIO_CALLBACK_RESULT_CONTINUE);
    // Two floats per stereo frame: 192 frames give 384 values, left at even positions.
    std::vector<float> f(out.size() / sizeof(float));
    std::memcpy(f.data(), out.data(), f.size() * sizeof(float));
    return f;
}

// Does not check for room: the caller must not write more than the ring has free, or unread frames
// are overwritten.
void RelayTest::client_write(relay::ring_header* ring, uint32_t frames, float base) {
    const uint32_t cap = ring->capacity;
    uint32_t w = ring->write_index.load(std::memory_order_relaxed);
    float* area = relay::ring_frames(ring);
    for (uint32_t i = 0; i < frames; ++i) {
        // With capacity 12000 and w = 11900, frame 150 lands in slot 50, floats 100 and 101.
        uint32_t slot = (w + i) % cap;
        area[slot * 2] = base + static_cast<float>(i);
        area[slot * 2 + 1] = -(base + static_cast<float>(i));
    }
    // Published last with release, so a reader that acquires the new index also sees the samples.
    ring->write_index.store(w + frames, std::memory_order_release);
}

}  // namespace relay_test
