// SPDX-License-Identifier: MIT
// Byte layouts that pass between velmora-relay and a client: the socket
// messages and the shared ring header. All little-endian, naturally aligned;
// both ends run on the same machine, so the structs are used as they are.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmora::wire {

// A magic word is its four characters read from the most significant byte down.
inline constexpr uint32_t kHelloMagic = 0x564C4831; // "VLH1"
inline constexpr uint32_t kAckMagic = 0x564C4131;   // "VLA1"
inline constexpr uint32_t kRingMagic = 0x564C5247;  // "VLRG"
inline constexpr uint32_t kProtocolVersion = 1;
inline constexpr uint32_t kRingVersion = 1;
inline constexpr int32_t kStatusVersionMismatch = -890; // AAUDIO_ERROR_UNIMPLEMENTED

struct HelloMsg {
    uint32_t magic;
    uint32_t version;
    uint32_t flags;
    int32_t perf;
    int32_t ms;
    int32_t maxms;
    int32_t bf;
    int32_t mbf;
    uint32_t stall_ms;
    uint32_t decay_quiet_ms;
    uint32_t decay_window_ms;
    uint32_t backoff_max;
    int32_t id;
    uint32_t log;
    char settings_path[256]; // zero-terminated; the relay reads at most 255 bytes
    char name[64];           // zero-terminated; the relay reads at most 63 bytes
};
static_assert(sizeof(HelloMsg) == 376);
static_assert(offsetof(HelloMsg, magic) == 0);
static_assert(offsetof(HelloMsg, version) == 4);
static_assert(offsetof(HelloMsg, flags) == 8);
static_assert(offsetof(HelloMsg, perf) == 12);
static_assert(offsetof(HelloMsg, ms) == 16);
static_assert(offsetof(HelloMsg, maxms) == 20);
static_assert(offsetof(HelloMsg, bf) == 24);
static_assert(offsetof(HelloMsg, mbf) == 28);
static_assert(offsetof(HelloMsg, stall_ms) == 32);
static_assert(offsetof(HelloMsg, decay_quiet_ms) == 36);
static_assert(offsetof(HelloMsg, decay_window_ms) == 40);
static_assert(offsetof(HelloMsg, backoff_max) == 44);
static_assert(offsetof(HelloMsg, id) == 48);
static_assert(offsetof(HelloMsg, log) == 52);
static_assert(offsetof(HelloMsg, settings_path) == 56);
static_assert(offsetof(HelloMsg, name) == 312);

struct AckMsg {
    uint32_t magic;
    int32_t status; // 0 = served, descriptors attached; otherwise negative, all below 0
    int32_t sample_rate;
    int32_t frames_per_burst;
    int32_t buffer_frames;
    uint32_t out_capacity; // frames
    uint32_t in_capacity;  // frames; nonzero exactly when a second descriptor comes
    int32_t in_rate;       // Hz
    int32_t mic_status;    // 1 = microphone asked for and not given
    uint32_t reserved;
};
static_assert(sizeof(AckMsg) == 40);
static_assert(offsetof(AckMsg, magic) == 0);
static_assert(offsetof(AckMsg, status) == 4);
static_assert(offsetof(AckMsg, sample_rate) == 8);
static_assert(offsetof(AckMsg, frames_per_burst) == 12);
static_assert(offsetof(AckMsg, buffer_frames) == 16);
static_assert(offsetof(AckMsg, out_capacity) == 20);
static_assert(offsetof(AckMsg, in_capacity) == 24);
static_assert(offsetof(AckMsg, in_rate) == 28);
static_assert(offsetof(AckMsg, mic_status) == 32);
static_assert(offsetof(AckMsg, reserved) == 36);

struct ControlMsg {
    uint32_t type;
    uint32_t reserved; // not examined by the relay
};
static_assert(sizeof(ControlMsg) == 8);
static_assert(offsetof(ControlMsg, type) == 0);
static_assert(offsetof(ControlMsg, reserved) == 4);

// Header at byte 0 of each ring's memory file. Who writes what, once the
// descriptor has been sent:
//   write_index  - the producer (client for the out ring), release store
//   read_index   - the consumer (client for the in ring), release store
//   rate         - relay, in ring only, release store on a capture format change
//   wake_seq     - relay, atomic increment, then a shared futex wake
//   closed, active, target_fill - relay, release stores
//   device_buffer, burst, callbacks - relay, plain (single-word) stores
//   underruns    - relay, atomic increment
// Everything else is fixed at creation. The client reads these words through
// std::atomic_ref only, and never trusts `capacity` here over the ack's.
struct RingHeader {
    uint32_t magic;
    uint32_t version;
    uint32_t capacity; // frames
    int32_t rate;      // Hz
    uint32_t channels;
    uint32_t reserved0;
    uint32_t write_index; // frames written so far, wraps mod 2^32
    uint32_t read_index;  // frames read so far, wraps mod 2^32
    uint32_t wake_seq;
    uint32_t closed;
    uint32_t active;
    int32_t target_fill;   // frames
    int32_t device_buffer; // frames
    int32_t burst;         // frames
    uint32_t underruns;
    uint32_t callbacks;
    uint32_t reserved1[3];
};
inline constexpr std::size_t kRingHeaderSize = 76;
inline constexpr std::size_t kFrameBytes = 8; // two 32-bit floats, left then right
static_assert(sizeof(RingHeader) == kRingHeaderSize);
static_assert(offsetof(RingHeader, magic) == 0);
static_assert(offsetof(RingHeader, version) == 4);
static_assert(offsetof(RingHeader, capacity) == 8);
static_assert(offsetof(RingHeader, rate) == 12);
static_assert(offsetof(RingHeader, channels) == 16);
static_assert(offsetof(RingHeader, reserved0) == 20);
static_assert(offsetof(RingHeader, write_index) == 24);
static_assert(offsetof(RingHeader, read_index) == 28);
static_assert(offsetof(RingHeader, wake_seq) == 32);
static_assert(offsetof(RingHeader, closed) == 36);
static_assert(offsetof(RingHeader, active) == 40);
static_assert(offsetof(RingHeader, target_fill) == 44);
static_assert(offsetof(RingHeader, device_buffer) == 48);
static_assert(offsetof(RingHeader, burst) == 52);
static_assert(offsetof(RingHeader, underruns) == 56);
static_assert(offsetof(RingHeader, callbacks) == 60);
static_assert(offsetof(RingHeader, reserved1) == 64);

// Bytes of a ring's memory file for a capacity in frames (64-bit: no wrap).
constexpr uint64_t ring_file_size(uint32_t capacity) {
    return kRingHeaderSize + uint64_t{capacity} * kFrameBytes;
}

} // namespace velmora::wire
