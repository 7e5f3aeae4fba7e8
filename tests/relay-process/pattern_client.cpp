// SPDX-License-Identifier: MIT
#include "pattern_client.h"

#include <limits>

namespace relay_process {

// Plays the pattern through a relay from its own thread while the test watches or disturbs the
// relay. The handshake comes first, then an optional move of the ring's indices, and only then the
// thread, so the move does not compete with the writer. A client from start ends once `total`
// frames are written and drained; one from start_until_finish goes on until finish. The destructor
// sets stop_ before it joins, because run could otherwise wait for a ring that nobody empties.
PatternClient::~PatternClient() {
    stop_.store(true);
    join();
}

void PatternClient::join() {
    if (thread_.joinable()) thread_.join();
}

Hello PatternClient::hello_of(int32_t id) {
    Hello h;
    h.id = id;
    h.name = "pattern" + std::to_string(id);
    return h;
}

bool PatternClient::connect(const std::string& socket, int32_t id) { return c_.handshake(socket, hello_of(id)); }

bool PatternClient::start(const std::string& socket, int32_t id, std::optional<uint32_t> start_index) {
    if (!connect(socket, id)) return false;
    if (start_index && !move_indices(*start_index)) return false;
    thread_ = std::thread([this] { run(total); });
    return true;
}

bool PatternClient::start_until_finish(const std::string& socket, int32_t id) {
    return start_until_finish(socket, hello_of(id));
}

bool PatternClient::start_until_finish(const std::string& socket, const Hello& hello) {
    if (!c_.handshake(socket, hello)) return false;
    thread_ = std::thread([this] { run(std::numeric_limits<uint32_t>::max()); });
    return true;
}

bool PatternClient::finish() {
    // Never started or already joined: there is nothing to wait for, and the connection is left
    // alone.
    if (!thread_.joinable()) return true;
    stop_.store(true);
    thread_.join();
    // stop_ makes run return with frames still queued, so the draining is waited for here, before
    // the close.
    const bool drained = test_support::wait_until([&] { return c_.out.fill() == 0; }, 30s);
    c_.close();
    return drained;
}

bool PatternClient::played_more(uint32_t frames, std::chrono::milliseconds timeout) {
    const uint32_t from = c_.out.u32(ClientRing::READ_INDEX);
    // Unsigned subtraction stays right when the index wraps: from 0xFFFFFFF0 to 0x10 is 32 frames.
    return test_support::wait_until([&] { return c_.out.u32(ClientRing::READ_INDEX) - from >= frames; }, timeout);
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
        // Equal indices mean an empty ring, so the relay has nothing to read that would move them
        // on.
        if (c_.out.u32(ClientRing::READ_INDEX) == to && c_.out.u32(ClientRing::WRITE_INDEX) == to) return true;
    }
    return false;
}

void PatternClient::run(uint32_t frames) {
    PatternWriter writer;
    while (!stop_.load() && writer.written() < frames) {
        // Looked at before the top-up, which would hide the shortage; the first round is left out
        // because the ring starts empty.
        if (writer.written() > 0 && c_.out.fill() < late_below) late_.store(true);
        writer.top_up(c_.out, target, frames);
        written_.store(writer.written());
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (!stop_.load() && c_.out.fill() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

PatternCheck expect_pattern_intact(const Relay& relay, int stream_id, bool client_was_late) {
    const PatternCheck r = check_pattern(relay.wav(stream_id), PatternClient::total);
    EXPECT_TRUE(r.read && r.channels == 2) << relay.wav(stream_id) << ": " << r.channels << " channels";
    EXPECT_EQ(r.mismatch, "");
    EXPECT_EQ(r.matched, PatternClient::total) << "frames of the pattern lost";
    // A late client causes silence itself, so gaps count against the relay only when the client
    // kept up.
    if (!client_was_late) {
        EXPECT_EQ(r.silent_inside, 0u) << "underruns the pattern client did not cause";
    }
    return r;
}

}  // namespace relay_process
