// SPDX-License-Identifier: MIT
// A velmora-relay process for one test: private socket, host engine output
// directory and control socket, standard error captured. Plus the wire
// protocol written out byte by byte (on purpose not the relay's structs).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "process.h"

namespace relay_process {

using namespace std::chrono_literals;

struct RelayOptions {
    std::vector<std::string> extra_args;       // e.g. {"--log"}
    std::map<std::string, std::string> env;    // added to the host engine's defaults
    bool output_dir = true;                    // set AAUDIO_HOST_OUTPUT_DIR
    int stderr_fd = -1;                        // standard error to this descriptor, not a file: log() is empty
    unsigned open_files = 0;                   // RLIMIT_NOFILE of the relay (ulimit -n); 0 = inherited
};

class Relay {
public:
    explicit Relay(const RelayOptions& opts = {});
    ~Relay();  // SIGTERM, wait, then checks stderr for sanitizer reports

    bool started() const { return started_; }
    const std::string& socket_path() const { return socket_; }
    const std::string& control_path() const { return control_; }
    const std::string& output_dir() const { return outdir_; }
    std::string wav(int stream_id) const { return outdir_ + "/output-" + std::to_string(stream_id) + ".wav"; }
    test_support::Process& process() { return proc_; }
    test_support::TempDir& dir() { return dir_; }
    std::string log() const { return proc_.stderr_text(); }
    bool wait_log(const std::string& needle, std::chrono::milliseconds timeout = 20s) {
        return proc_.wait_stderr_contains(needle, timeout);
    }
    // Stops the relay with `sig` and returns its exit code.
    std::optional<int> stop(int sig = SIGTERM);
    // One request to the host engine inside the relay.
    std::vector<std::string> control(const std::string& request) const {
        return test_support::engine_control(control_, request);
    }

private:
    test_support::TempDir dir_;
    test_support::Process proc_;
    std::string socket_, control_, outdir_;
    bool started_ = false;
    bool stopped_ = false;
};

// hello_msg, 376 bytes, built field by field at the offsets of the protocol.
struct Hello {
    uint32_t magic = 0x564C4831;  // "VLH1"
    uint32_t version = 1;
    uint32_t flags = 0;
    int32_t perf = 0, ms = 0, maxms = 0, bf = 0, mbf = 0;
    uint32_t stall_ms = 0, decay_quiet_ms = 0, decay_window_ms = 0, backoff_max = 0;
    int32_t id = 0;
    uint32_t log = 0;
    std::string settings_path;
    std::string name;
    std::vector<uint8_t> bytes() const;
};
inline constexpr uint32_t FLAG_MIC = 1, FLAG_EXCLUSIVE = 2, FLAG_ADAPTIVE = 4, FLAG_DECAY = 8, FLAG_WATCHDOG = 16;

// ack_msg, 40 bytes, read field by field.
struct Ack {
    uint32_t magic = 0;
    int32_t status = 0, sample_rate = 0, frames_per_burst = 0, buffer_frames = 0;
    uint32_t out_capacity = 0, in_capacity = 0;
    int32_t in_rate = 0, mic_status = 0;
    uint32_t reserved = 0;
    static Ack parse(const uint8_t* b);
};

// A mapped ring as the client sees it (header words read at their offsets).
class ClientRing {
public:
    ClientRing() = default;
    ~ClientRing();
    ClientRing(ClientRing&&) noexcept;
    ClientRing& operator=(ClientRing&&) noexcept;
    bool map(int fd);  // maps the whole file; takes ownership of fd
    bool mapped() const { return base_ != nullptr; }
    uint32_t u32(size_t offset) const;
    int32_t i32(size_t offset) const { return static_cast<int32_t>(u32(offset)); }
    void store_u32(size_t offset, uint32_t v);  // release store
    uint32_t capacity() const { return u32(8); }
    size_t file_size() const { return size_; }
    int fd() const { return fd_; }
    float* frames() const;
    // Writes frames (interleaved stereo) at write_index and publishes it.
    void write(const float* interleaved, uint32_t frames);
    uint32_t fill() const { return u32(24) - u32(28); }

    static constexpr size_t MAGIC = 0, VERSION = 4, CAPACITY = 8, RATE = 12, CHANNELS = 16, WRITE_INDEX = 24,
                            READ_INDEX = 28, WAKE_SEQ = 32, CLOSED = 36, ACTIVE = 40, TARGET_FILL = 44,
                            DEVICE_BUFFER = 48, BURST = 52, UNDERRUNS = 56, CALLBACKS = 60;

private:
    void* base_ = nullptr;
    size_t size_ = 0;
    int fd_ = -1;
};

// A connection to the relay speaking the raw protocol.
class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    bool connect(const std::string& socket_path);
    bool send_hello(const Hello& h) { return send(h.bytes()); }
    bool send(const std::vector<uint8_t>& bytes);
    bool send_control(uint32_t type, uint32_t reserved = 0);
    // Reads the 40-byte ack and its descriptors; false on time-out or short read.
    bool read_ack(Ack* ack, std::vector<int>* fds, std::chrono::milliseconds timeout = 20s);
    bool closed_by_peer(std::chrono::milliseconds timeout = 20s);
    void close();
    int fd() const { return fd_; }
    // Connect, hello, ack, map the rings.
    bool handshake(const std::string& socket_path, const Hello& h);
    Ack ack;
    ClientRing out, in;

private:
    int fd_ = -1;
};

// The engine's `streams` lines parsed into key=value maps (plus "id", "dir", "state").
std::vector<std::map<std::string, std::string>> engine_streams(const Relay& r);

}  // namespace relay_process
